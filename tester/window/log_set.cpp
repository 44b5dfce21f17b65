#include "tester/window/log_set.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/paths.h"
#include "base/text.h"
#include "tester/window/tester_files.h"

namespace {

constexpr std::string_view kStagingPrefix = ".logset-";
constexpr std::string_view kCommitted = ".done";
constexpr std::size_t kStagingLetters = 6;  // mkdtemp's XXXXXX
// The note of the base name the staged files are to take, and their names, NUL-separated: no
// file name holds a NUL.
constexpr const char* kNote = "set";

using base::Fd;
using base::join_path;

// ".logset-" and six letters or digits, committed when ".done" follows.
bool isStaging(std::string_view name, bool& committed) {
  if (name.substr(0, kStagingPrefix.size()) != kStagingPrefix) return false;
  name.remove_prefix(kStagingPrefix.size());
  committed = name.size() == kStagingLetters + kCommitted.size() && name.substr(kStagingLetters) == kCommitted;
  if (name.size() != kStagingLetters && !committed) return false;
  for (char c : name.substr(0, kStagingLetters)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Moves `from` in `fromDir` to `to` in `toDir`, never over an existing file (errno EEXIST).
bool moveNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a look first, then a plain rename.
  struct stat st {};
  if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0;
}

// The staging folder of one set, locked while this object lives; gone with it. Its files are
// named by suffix ("_req.txt" ...), beside the note.
class Staging {
public:
  Staging(const std::string& dir, int dirFd) : dirFd_(dirFd) {
    std::string path = join_path(dir, std::string(kStagingPrefix) + "XXXXXX");
    if (!::mkdtemp(path.data())) return;
    name_ = base::base_name(path);
    fd_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // A recovery that took the folder before the lock did leaves it unlinked.
    if (fd_.get() < 0 || ::flock(fd_.get(), LOCK_EX) != 0 || ::fstat(fd_.get(), &st) != 0 || st.st_nlink == 0) {
      remove();
    }
  }
  ~Staging() { remove(); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  bool ok() const { return !name_.empty(); }

  // The file with the data, complete and synced, or false.
  bool add(const std::string& name, const QByteArray& data) {
    files_.push_back(name);
    return writeNew(name, data, O_EXCL);
  }

  // Notes the base name the files are about to take, synced, before the first is moved.
  bool note(const std::string& base) {
    QByteArray text = QByteArray::fromStdString(base);
    for (const std::string& file : files_) text += '\0' + QByteArray::fromStdString(file);
    return writeNew(kNote, text, O_TRUNC) && ::fsync(fd_.get()) == 0;
  }

  // Moves staged file `i` to `target` in the log folder, never over a file; errno tells why not.
  bool place(std::size_t i, const std::string& target) const {
    return moveNoReplace(fd_.get(), files_[i], dirFd_, target);
  }
  // Takes it back; where that fails, the file goes and false says the set cannot be tried again.
  bool unplace(std::size_t i, const std::string& target) const {
    if (moveNoReplace(dirFd_, target, fd_.get(), files_[i])) return true;
    ::unlinkat(dirFd_, target.c_str(), 0);
    return false;
  }

  // The set is whole: from now on a recovery keeps it.
  bool commit() {
    if (::fsync(dirFd_) != 0) return false;
    const std::string committed = name_ + std::string(kCommitted);
    if (::renameat(dirFd_, name_.c_str(), dirFd_, committed.c_str()) != 0) return false;
    name_ = committed;
    ::fsync(dirFd_);
    return true;
  }

private:
  bool writeNew(const std::string& name, const QByteArray& data, int flags) const {
    const Fd file(::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0600));
    const std::string_view bytes(data.constData(), static_cast<std::size_t>(data.size()));
    return file.get() >= 0 && ::fchmod(file.get(), 0600) == 0 && base::write_all(file.get(), bytes) &&
           ::fsync(file.get()) == 0;
  }

  // What is still staged goes, then the folder.
  void remove() {
    if (name_.empty()) return;
    for (const std::string& file : files_) ::unlinkat(fd_.get(), file.c_str(), 0);
    ::unlinkat(fd_.get(), kNote, 0);
    ::unlinkat(dirFd_, name_.c_str(), AT_REMOVEDIR);
    name_.clear();
  }

  int dirFd_;
  std::string name_;
  Fd fd_;
  std::vector<std::string> files_;
};

std::string setFileName(const QString& base, const QString& suffix) {
  return toFsPath(base + suffix + QStringLiteral(".txt"));
}

}  // namespace

QString publishLogSet(const QString& dir, const QList<LogSetFile>& files, const LogSetNames& names,
                      const LogSetStep& step) {
  if (dir.isEmpty() || files.isEmpty()) return {};
  const std::string folder = toFsPath(dir);
  if (!base::make_dirs(folder, 0700)) return {};
  const Fd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return {};

  Staging staging(folder, dirFd.get());
  if (!staging.ok()) return {};
  for (const LogSetFile& file : files) {
    if (!staging.add(toFsPath(file.suffix + QStringLiteral(".txt")), file.data)) return {};
  }

  for (QString base = names(); !base.isEmpty(); base = names()) {
    if (!staging.note(toFsPath(base))) return {};
    std::vector<std::string> placed;
    bool taken = false;
    for (qsizetype i = 0; i < files.size(); ++i) {
      const std::string target = setFileName(base, files[i].suffix);
      if (!staging.place(static_cast<std::size_t>(i), target)) {
        taken = errno == EEXIST;
        break;
      }
      placed.push_back(target);
      if (step) step(static_cast<int>(placed.size()));
    }
    if (placed.size() == static_cast<std::size_t>(files.size()) && staging.commit()) {
      if (step) step(-1);
      return base;
    }
    // Another set holds one of the names, or the set could not be committed: none of it stays.
    bool back = true;
    for (std::size_t i = placed.size(); i-- > 0;) back = staging.unplace(i, placed[i]) && back;
    if (!taken || !back) return {};
  }
  return {};
}

int recoverLogSets(const QString& dir) {
  if (dir.isEmpty()) return 0;
  const std::string folder = toFsPath(dir);
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> stagings;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    bool committed = false;
    const std::string name = entry.path().filename().string();
    if (isStaging(name, committed)) stagings.emplace_back(name, committed);
  }
  int settled = 0;
  for (const auto& [name, committed] : stagings) {
    const std::string path = join_path(folder, name);
    const Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Locked: its writer is still at work.
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;

    std::set<std::string> staged;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      staged.insert(entry.path().filename().string());
    }
    std::string note;
    if (!committed && staged.count(kNote) != 0 && base::read_file(join_path(path, kNote), note)) {
      // The base name, then the files: those no longer staged had been moved to their names.
      const std::vector<std::string_view> parts = base::split(note, '\0');
      for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!parts[0].empty() && staged.count(std::string(parts[i])) == 0) {
          ::unlink(join_path(folder, std::string(parts[0]) + std::string(parts[i])).c_str());
        }
      }
    }
    for (const std::string& file : staged) ::unlinkat(fd.get(), file.c_str(), 0);
    if (::rmdir(path.c_str()) == 0) ++settled;
  }
  return settled;
}
