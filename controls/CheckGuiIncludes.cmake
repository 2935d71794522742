# The GUI folders include only downward: controls <- browser, conversion/ui, watermark/ui
# <- app. Every header is included from the source root ("browser/X.h"), so include paths
# cannot forbid a sideways or upward include; this script does, at build time.
#
#   cmake -DROOT=<source root> -DFOLDER=<GUI folder under it> -DFORBID=<folders, comma-separated>
#         [-DSTAMP=<file touched when the folder passes>] -P CheckGuiIncludes.cmake
#
# It reads the #include lines of FOLDER's own .h and .cpp files (not those of folders
# beneath it) and fails, naming file and line of each, when one names a folder of FORBID
# or climbs with "..". Comments and #if are not understood: a forbidden include that is
# switched off is still refused.
cmake_minimum_required(VERSION 3.25)

foreach(var ROOT FOLDER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckGuiIncludes.cmake: ${var} is not set")
  endif()
endforeach()
string(REPLACE "," ";" forbidden "${FORBID}")

file(GLOB files "${ROOT}/${FOLDER}/*.h" "${ROOT}/${FOLDER}/*.cpp")
list(SORT files)
set(count 0)
foreach(file IN LISTS files)
  file(READ "${file}" text)
  # One list element a line: the characters CMake's lists give a meaning go first (no
  # include path of ours holds them).
  foreach(special ";" "[" "]" "\\")
    string(REPLACE "${special}" "" text "${text}")
  endforeach()
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
      continue()
    endif()
    set(path "${CMAKE_MATCH_1}")
    set(why "")
    if(path MATCHES "(^|/)\\.\\.(/|$)")
      set(why "a relative path out of the folder; include from the source root")
    else()
      foreach(folder IN LISTS forbidden)
        string(FIND "${path}" "${folder}/" at)
        if(at EQUAL 0)
          set(why "${FOLDER}/ may not include ${folder}/, a peer or higher GUI folder")
          break()
        endif()
      endforeach()
    endif()
    if(why)
      message(NOTICE "${file}:${number}: error: #include \"${path}\": ${why}")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
endforeach()

if(count GREATER 0)
  message(FATAL_ERROR "${FOLDER}/: ${count} forbidden include(s). GUI folders include only downward "
                      "(controls <- browser, conversion/ui, watermark/ui <- app); what two of them share "
                      "moves down into controls/.")
endif()
if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
