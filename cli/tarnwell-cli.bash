# Bash completion for tarnwell-cli: commands, options, formats, presets and the values
# options take. The target formats and the presets are asked of the program itself, so
# they follow the build and the user's settings.

_tarnwell_cli_formats() {
  local cli=${COMP_WORDS[0]}
  "$cli" help convert 2>/dev/null | sed -n 's/.*target: //p' | head -n 1
}

_tarnwell_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local command=${COMP_WORDS[1]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "convert extract info thumbnail presets help --help --version" -- "$cur"))
    return
  fi
  case $prev in
    -f|--format)
      COMPREPLY=($(compgen -W "$(_tarnwell_cli_formats)" -- "$cur")); return ;;
    -o|--output)
      COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --naming) COMPREPLY=($(compgen -W "title name sequence" -- "$cur")); return ;;
    --keep-by) COMPREPLY=($(compgen -W "width height" -- "$cur")); return ;;
    --on-exists) COMPREPLY=($(compgen -W "overwrite skip rename" -- "$cur")); return ;;
    --compression) COMPREPLY=($(compgen -W "none lzw deflate jpeg packbits" -- "$cur")); return ;;
    --frames) COMPREPLY=($(compgen -W "all" -- "$cur")); return ;;
    --preset|--save-preset)
      local IFS=$'\n'
      COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" presets 2>/dev/null | cut -f1)" -- "$cur")); return ;;
    --report|--retry|--watermark-image)
      COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --prefix|--digits|--resize|--fit|--long-edge|--pad|--quality|--memory-limit|-j|--jobs|--frame|--size|--canvas|--shard|--watermark-text)
      return ;;
  esac
  if [[ $command == help ]]; then
    COMPREPLY=($(compgen -W "convert extract info thumbnail presets" -- "$cur"))
    return
  fi
  if [[ $cur == -* ]]; then
    local options="-h --help -q --quiet --progress -j --jobs -o --output"
    case $command in
      convert)
        options+=" -f --format --settings --naming --prefix --digits --resize --fit --long-edge --keep-by --pad
          --full-decode --frame --watermark --watermark-text --watermark-image --quality --memory-limit --compression
          -r --recursive --keep-tree --on-exists --stdin0 --dry-run --report --retry --shard --keep-dates --preset
          --save-preset" ;;
      extract) options+=" -f --format --frames --digits --prefix --quality --compression --memory-limit" ;;
      info) options="-h --help --frame" ;;
      thumbnail) options+=" --size --canvas" ;;
      presets) options="-h --help" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  [[ $command == presets ]] && return
  COMPREPLY=($(compgen -f -- "$cur"))
}

complete -o filenames -F _tarnwell_cli tarnwell-cli
