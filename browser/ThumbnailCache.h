// ThumbnailCache: the desktop's shared thumbnail cache, which file managers and viewers
// read and fill too, so a folder one of them has shown needs no decode here, and the
// other way round.
//
// Layout (the freedesktop.org thumbnail convention): under the cache folder
// ($XDG_CACHE_HOME/thumbnails, by default ~/.cache/thumbnails) normal/ holds pictures of
// at most 128 x 128 and large/ of at most 256 x 256, each a PNG named by the MD5 of the
// file's URI (lower-case hex) with ".png". The PNG's text says whose picture it is:
// Thumb::URI (the URI hashed) and Thumb::MTime (the file's modification time in seconds);
// Thumb::Size (its size in bytes) and Software are written too, and Tarnwell::MTimeNs,
// the nanoseconds of that time, so that a file rewritten within the same second is not
// shown as it was. An entry is valid only while URI and time match the file (and the size
// and nanoseconds, when the entry has them); anything else is stale and made again. Files that cannot be read get an entry in fail/tarnwell-<version>/,
// so that they are not tried again while they stay as they are; its Tarnwell::Failure
// says why.
//
// Writes are atomic: a temporary file of mode 0600 in the entry's own folder, renamed
// over the entry when complete; folders are made with mode 0700. Every name written is
// fixed or hexadecimal, inside the cache folder. A cache that cannot be read or written
// (no home, a read-only disk, a file where a folder should be) is ignored without a word:
// lookups find nothing and stores do nothing. Files inside the cache folder itself are
// never looked up or stored.
//
// Threads: const member functions may run on any thread at once (each call works on its
// own files; QImage's PNG reader and writer are reentrant).
#pragma once

#include <QImage>
#include <cstdint>
#include <string>

class ThumbnailCache {
 public:
  // What the cache keys an entry by, besides the URI: the file as it is now.
  struct FileKey {
    bool known = false;  // the file's status was read
    int64_t mtime = 0;   // seconds
    int64_t mtimeNs = 0; // the nanoseconds of that second
    uint64_t size = 0;   // bytes
  };
  enum class Found { None, Picture, Failure };

  // The cache under this thumbnails folder; an empty one is no cache.
  explicit ThumbnailCache(std::string folder = {});
  // $XDG_CACHE_HOME/thumbnails when that is an absolute path, else $HOME/.cache/thumbnails;
  // empty when neither is set.
  static std::string DefaultFolder();
  // The file URI of a path: "file://" and the absolute, normalised path, each byte outside
  // the letters, digits and !$&'()*+,-./:=@_~ written as %XX (upper-case hex).
  static std::string UriOf(const std::string& path);
  // The entry's file name for a URI: its MD5 in lower-case hex, and ".png".
  static std::string EntryName(const std::string& uri);
  // The key of the file at path (known false when its status cannot be read).
  static FileKey KeyOf(const std::string& path);

  bool enabled() const { return !folder_.empty(); }
  const std::string& folder() const { return folder_; }

  // The valid entry of the file: its picture from normal/ (or large/, when normal/ has
  // none), or the failure noted for it by this version. Nothing for an unknown key; an
  // entry over 512 pixels a side is not read.
  Found Lookup(const std::string& path, const FileKey& key, QImage& picture, std::string& failure) const;
  // Stores the file's picture in normal/ (it should fit 128 x 128).
  void StorePicture(const std::string& path, const FileKey& key, const QImage& picture) const;
  // Notes that the file as it is now cannot be read, and why (the caller notes only what
  // the file's own bytes decide, never a limit or a cancel).
  void StoreFailure(const std::string& path, const FileKey& key, const std::string& failure) const;

  // The side of normal/'s box.
  static constexpr int kNormalSize = 128;

 private:
  // The URI names a file inside the cache folder.
  bool Inside(const std::string& uri) const;
  void Store(const std::string& subfolder, const std::string& path, const FileKey& key, const QImage& picture,
             const std::string& failure) const;

  std::string folder_;
  std::string failFolder_;  // fail/tarnwell-<version>, relative to folder_
  std::string folderUri_;   // the cache folder's URI with a slash
};
