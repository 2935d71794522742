/*
 * Finds the user's home folder and does the text work on paths: trimming, expanding "~", and
 * cutting out names and titles. ProgramPathStyle looks the home up on each call and carries it in
 * the style it returns, which ExpandHome then reads. Results of type string_view point into the
 * caller's text, so that text must outlive them.
 */
#include "formats/PathStyle.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

std::string HomeFolder() {
  if (const char* env = std::getenv("HOME"); env && *env) return env;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest, hence the fixed fallback.
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry also returns 0, but with found null. pw_dir points into buf, so it is
  // copied into the result before buf is freed.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

PathStyle ProgramPathStyle() { return PathStyle::Posix(HomeFolder()); }

std::string_view TrimTrailingSpace(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const char c = text[end - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') break;
    --end;
  }
  return text.substr(0, end);
}

std::string ExpandHome(const PathStyle& style, std::string_view path) {
  if (style.home.empty() || path.empty() || path[0] != '~') return std::string(path);
  if (path.size() > 1 && path[1] != style.separator) return std::string(path);  // "~user"
  std::string out = style.home;
  // "~/x" with a home of "/" must not become "//x".
  std::string_view rest = path.substr(1);
  if (!out.empty() && out.back() == style.separator && !rest.empty()) rest.remove_prefix(1);
  out += rest;
  return out;
}

std::string OutputFolderPath(const PathStyle& style, std::string_view directory) {
  return ExpandHome(style, TrimTrailingSpace(directory));
}

std::string_view FileNamePart(const PathStyle& style, std::string_view path) {
  const size_t sep = path.rfind(style.separator);
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string_view FileTitle(const PathStyle& style, std::string_view path) {
  const std::string_view name = FileNamePart(style, path);
  const size_t dot = name.rfind('.');
  // Only the last dot cuts: "a.tar.gz" gives "a.tar".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}
