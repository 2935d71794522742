#include "browser/ThumbnailCache.h"

#include <QCryptographicHash>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kUriKey = "Thumb::URI";
constexpr const char* kMTimeKey = "Thumb::MTime";
constexpr const char* kSizeKey = "Thumb::Size";
constexpr const char* kNanosecondsKey = "Tarnwell::MTimeNs";
constexpr const char* kFailureKey = "Tarnwell::Failure";
// The largest entry read, either side: large/ holds 256, so anything beyond twice that is
// not an entry of this layout, and is not decoded.
constexpr int kMaxEntrySide = 512;

// The bytes a path part of a URI keeps as they are.
bool KeptInUri(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (const char* k = "!$&'()*+,-./:=@_~"; *k; ++k)
    if (c == static_cast<unsigned char>(*k)) return true;
  return false;
}

// The folder exists (made now with mode 0700 if it did not) and is a folder.
bool MakeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  struct stat st {};
  return errno == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ThumbnailCache::ThumbnailCache(std::string folder) : folder_(std::move(folder)) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
  failFolder_ = std::string("fail/tarnwell-") + TARNWELL_VERSION;
  if (!folder_.empty()) folderUri_ = UriOf(folder_) + "/";
}

std::string ThumbnailCache::DefaultFolder() {
  // Read once per view, on the window thread, never changed by us.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/thumbnails";
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home) + "/.cache/thumbnails";
  return {};
}

std::string ThumbnailCache::UriOf(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  const std::string normal = absolute.lexically_normal().string();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  uri.reserve(uri.size() + normal.size());
  for (const char ch : normal) {
    const auto c = static_cast<unsigned char>(ch);
    if (KeptInUri(c)) {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

std::string ThumbnailCache::EntryName(const std::string& uri) {
  const QByteArray md5 =
      QCryptographicHash::hash(QByteArray::fromRawData(uri.data(), qsizetype(uri.size())), QCryptographicHash::Md5);
  return md5.toHex().toStdString() + ".png";
}

ThumbnailCache::FileKey ThumbnailCache::KeyOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec), uint64_t(st.st_size)};
}

bool ThumbnailCache::Inside(const std::string& uri) const { return uri.compare(0, folderUri_.size(), folderUri_) == 0; }

ThumbnailCache::Found ThumbnailCache::Lookup(const std::string& path, const FileKey& key, QImage& picture,
                                             std::string& failure) const {
  if (!enabled() || !key.known) return Found::None;
  const std::string uri = UriOf(path);
  if (Inside(uri)) return Found::None;
  const std::string name = EntryName(uri);
  // An entry is this file's as it is now: same URI, same time, and the same size if given.
  auto valid = [&](const QImage& entry) {
    if (entry.isNull() || entry.text(QLatin1String(kUriKey)).toStdString() != uri) return false;
    bool ok = false;
    if (entry.text(QLatin1String(kMTimeKey)).trimmed().toLongLong(&ok) != key.mtime || !ok) return false;
    // The optional keys count when they are there.
    const QString size = entry.text(QLatin1String(kSizeKey)).trimmed();
    const QString ns = entry.text(QLatin1String(kNanosecondsKey)).trimmed();
    return (size.isEmpty() || size.toULongLong() == key.size) && (ns.isEmpty() || ns.toLongLong() == key.mtimeNs);
  };
  for (const char* subfolder : {"normal", "large"}) {
    QImageReader reader(QString::fromStdString(folder_ + "/" + subfolder + "/" + name), "png");
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxEntrySide || size.height() > kMaxEntrySide) continue;
    QImage entry;
    if (!reader.read(&entry) || !valid(entry)) continue;
    picture = std::move(entry);
    return Found::Picture;
  }
  QImageReader reader(QString::fromStdString(folder_ + "/" + failFolder_ + "/" + name), "png");
  QImage entry;
  if (reader.read(&entry) && valid(entry)) {
    failure = entry.text(QLatin1String(kFailureKey)).toStdString();
    if (failure.empty()) failure = "the file could not be decoded";
    return Found::Failure;
  }
  return Found::None;
}

void ThumbnailCache::StorePicture(const std::string& path, const FileKey& key, const QImage& picture) const {
  if (!picture.isNull()) Store("normal", path, key, picture, {});
}

void ThumbnailCache::StoreFailure(const std::string& path, const FileKey& key, const std::string& failure) const {
  QImage dot(1, 1, QImage::Format_ARGB32);
  dot.fill(Qt::transparent);
  Store(failFolder_, path, key, dot, failure.empty() ? std::string("the file could not be decoded") : failure);
}

void ThumbnailCache::Store(const std::string& subfolder, const std::string& path, const FileKey& key,
                           const QImage& picture, const std::string& failure) const {
  if (!enabled() || !key.known) return;
  const std::string uri = UriOf(path);
  if (Inside(uri)) return;
  // Every missing level made with mode 0700, as the XDG rules ask of the user's cache
  // folder too: down to the thumbnails folder, then e.g. fail/ before fail/tarnwell-<version>.
  const std::string target = folder_ + "/" + subfolder;
  for (size_t slash = target.find('/', 1); slash != std::string::npos; slash = target.find('/', slash + 1))
    if (!MakeFolder(target.substr(0, slash))) return;
  if (!MakeFolder(target)) return;
  // mkstemp makes the file with mode 0600, under a name nobody else takes.
  std::string temporary = target + "/.tarnwell-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return;
  bool written = false;
  {
    QFile file;
    if (file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
      // The keys go on the image: the writer's own text is "key: value" lines, which
      // would split "Thumb::URI" at its colons.
      QImage entry = picture;
      entry.setText(QLatin1String(kUriKey), QString::fromStdString(uri));
      entry.setText(QLatin1String(kMTimeKey), QString::number(key.mtime));
      entry.setText(QLatin1String(kSizeKey), QString::number(key.size));
      entry.setText(QLatin1String(kNanosecondsKey), QString::number(key.mtimeNs));
      entry.setText(QStringLiteral("Software"), QStringLiteral("Tarnwell " TARNWELL_VERSION));
      if (!failure.empty()) entry.setText(QLatin1String(kFailureKey), QString::fromStdString(failure));
      QImageWriter writer(&file, "png");
      // zlib's fastest level: a 128-pixel entry is written in a fraction of the time the
      // default takes (the first visit of a folder pays for every one), at about 17 KB.
      writer.setQuality(80);
      written = writer.write(entry) && file.flush();
      file.close();
    } else {
      ::close(fd);
    }
  }
  const std::string entry = target + "/" + EntryName(uri);
  if (!written || ::rename(temporary.c_str(), entry.c_str()) != 0) ::unlink(temporary.c_str());
}
