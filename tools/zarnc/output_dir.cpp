/*
 * Writes a run's output folder so that it appears complete or not at all, and writes single files
 * in place. write_output_directory checks DIR with target_of and existing_target, then fills a
 * mkdtemp folder in DIR's parent. It gives that folder the permissions the umask would give a new
 * folder. It then renames the folder into place or swaps it with an earlier output.
 * TemporaryFolder deletes the hidden folder on every return that has not released it, which
 * removes both a failed run's partial files and replaced contents.
 */
#include "output_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "zarn_platform/format.h"

namespace zarnc {
namespace {

namespace fs = std::filesystem;
using zarn_files::FileError;
using zarn_files::FileResult;
using zarn_platform::format;

// Every folder error is prefixed with the directory as the user gave it, before trimming.
std::unexpected<FileError> failure(const std::string& directory, std::string_view problem) {
  return std::unexpected(FileError{format("{}: {}", directory, problem)});
}

std::string system_message(int error_number) { return std::generic_category().message(error_number); }

/// DIR without trailing slashes, its parent folder and its last component.
struct Target {
  fs::path path;
  fs::path parent;
  std::string name;
};

FileResult<Target> target_of(const std::string& directory) {
  std::string trimmed = directory;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path path(trimmed);
  const std::string name = path.filename().string();
  // Refused are an empty name, a path ending in the current or parent folder ("out/." has the
  // filename "."), and the root.
  if (trimmed.empty() || name.empty() || name == "." || name == ".." || trimmed == "/") {
    return failure(directory, "name a folder to create or replace, not the current or a parent folder");
  }
  fs::path parent = path.parent_path();
  // A bare name such as "out" has no parent part, so its parent is the current folder.
  if (parent.empty()) parent = ".";
  return Target{path, parent, name};
}

/// True when the folder holds a manifest that zarnc wrote.
bool is_zarnc_output(const fs::path& folder) {
  const auto manifest = zarn_files::read_json_file((folder / kManifestName).string());
  // A manifest that is missing, unreadable, not an object or without a "zarnc" key means the
  // folder is not zarnc output.
  return manifest && manifest->is_object() && manifest->contains("zarnc");
}

/// Whether DIR exists (as something zarnc may replace), or fails.
FileResult<bool> existing_target(const std::string& directory, const Target& target) {
  struct stat status {};
  // lstat does not follow symbolic links, so the parent must be a real folder, and a link at DIR
  // fails the folder check below and is refused.
  if (lstat(target.parent.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return failure(directory, format("the folder {} does not exist", target.parent.string()));
  }
  if (lstat(target.path.c_str(), &status) != 0) {
    // The only lstat failure that is not an error is nothing existing at DIR yet, which gives
    // false.
    if (errno == ENOENT) return false;
    return failure(directory, system_message(errno));
  }
  if (!S_ISDIR(status.st_mode)) return failure(directory, "exists and is not a folder; refusing to replace it");
  std::error_code error;
  // An empty folder may be replaced even without a manifest.
  const bool empty = fs::is_empty(target.path, error);
  if (error) return failure(directory, error.message());
  if (!empty && !is_zarnc_output(target.path)) {
    return failure(directory, format("exists and is not a zarnc output folder (it has no {}); refusing to replace it",
                                     kManifestName));
  }
  return true;
}

/// Writes the file at `path` with what `write` gives its sink.
template <typename Write>
FileResult<void> write_file(const fs::path& path, Write write) {
  // O_TRUNC replaces any earlier contents, 0666 is narrowed by the process umask, and O_CLOEXEC
  // keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(FileError{format("{}: {}", path.string(), system_message(errno))});
  zarn_files::FdSink sink(fd);
  write(sink);
  // The sink's error is read before close so it is not lost; close's errno is reported only when
  // every write succeeded.
  const int write_errno = sink.error();
  const bool closed = ::close(fd) == 0;
  if (write_errno != 0 || !closed) {
    return std::unexpected(FileError{format("{}: {}", path.string(), system_message(write_errno != 0 ? write_errno : errno))});
  }
  return {};
}

mode_t folder_mode() {
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the mode is 0755, replacing the 0700 that mkdtemp gives its folder.
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0777 & ~mask);
}

/// Removes the temporary folder on every exit that does not hand it over.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {}
  ~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Errors are ignored because a destructor has no way to report them.
    fs::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const fs::path& path() const { return path_; }
  /// After a swap the folder holds DIR's old contents; it is still removed.
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

FileResult<void> write_single_file(const std::string& path, const std::string& bytes) {
  // Writes straight to path through write_file, with no temporary copy.
  return write_file(path, [&](zarn_files::JsonSink& sink) { sink.write(bytes); });
}

FileResult<void> check_output_directory(const std::string& directory) {
  // Runs the checks alone, writing nothing, so a bad DIR can be reported before any work.
  auto target = target_of(directory);
  if (!target) return std::unexpected(target.error());
  auto exists = existing_target(directory, *target);
  if (!exists) return std::unexpected(exists.error());
  return {};
}

FileResult<void> write_output_directory(const std::string& directory, const std::vector<OutputFile>& files) {
  auto target = target_of(directory);
  if (!target) return std::unexpected(target.error());
  auto exists = existing_target(directory, *target);
  if (!exists) return std::unexpected(exists.error());

  // The temporary folder is made in the same parent, so the final rename stays on one file system;
  // the leading dot hides it.
  std::string pattern = (target->parent / ("." + target->name + ".zarnc-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return failure(directory, format("cannot create a temporary folder beside it: {}", system_message(errno)));
  }
  TemporaryFolder temporary{fs::path(pattern)};

  fs::path made_folder = temporary.path();
  // Each file.path is relative to the temporary folder, and subfolders are created as needed.
  for (const OutputFile& file : files) {
    const fs::path path = temporary.path() / file.path;
    // Files of one folder come together; its folder is made once.
    if (path.parent_path() != made_folder) {
      std::error_code error;
      fs::create_directories(path.parent_path(), error);
      if (error) return failure(directory, format("cannot create {}: {}", path.parent_path().string(), error.message()));
      made_folder = path.parent_path();
    }
    auto written = write_file(path, [&](zarn_files::JsonSink& sink) {
      if (file.stream) {
        file.stream(sink);
      } else {
        sink.write(file.bytes);
      }
    });
    // Returning here leaves the partial folder to the TemporaryFolder destructor.
    if (!written) return written;
  }
  if (chmod(temporary.path().c_str(), folder_mode()) != 0) {
    return failure(directory, format("cannot set the folder's permissions: {}", system_message(errno)));
  }

  // With no earlier DIR a plain rename suffices, and release keeps the destructor from removing
  // the folder now at DIR.
  if (!*exists) {
    if (rename(temporary.path().c_str(), target->path.c_str()) != 0) {
      return failure(directory, format("cannot move the output into place: {}", system_message(errno)));
    }
    temporary.release();
    return {};
  }
  // Swap the new folder with the old one in one step; the temporary name then holds the old
  // contents, which the TemporaryFolder removes.
  if (renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, target->path.c_str(), RENAME_EXCHANGE) == 0) return {};
  // EINVAL (the file system cannot exchange) and ENOSYS (no renameat2 in the kernel) fall through
  // to the two-step move. Any other error stops here with DIR untouched.
  if (errno != EINVAL && errno != ENOSYS) {
    return failure(directory, format("cannot move the output into place: {}", system_message(errno)));
  }
  // The file system cannot swap: move the old folder aside, then the new one in.
  std::string aside = (target->parent / ("." + target->name + ".zarnc-old-XXXXXX")).string();
  // mkdtemp reserves a unique name and rmdir frees it again, because rename moves a folder onto a
  // missing path. DIR's old folder then takes that name.
  if (mkdtemp(aside.data()) == nullptr || rmdir(aside.c_str()) != 0 ||
      rename(target->path.c_str(), aside.c_str()) != 0) {
    return failure(directory, format("cannot move the earlier output aside: {}", system_message(errno)));
  }
  // Owns the old contents from here, so they are deleted when the function returns unless
  // released.
  TemporaryFolder old{fs::path(aside)};
  if (rename(temporary.path().c_str(), target->path.c_str()) != 0) {
    // errno is saved before the next rename can overwrite it.
    const int move_errno = errno;
    // Moves the old folder back to DIR. It is released only if that works, so it is kept rather
    // than deleted.
    if (rename(aside.c_str(), target->path.c_str()) == 0) old.release();
    return failure(directory, format("cannot move the output into place: {}", system_message(move_errno)));
  }
  temporary.release();
  return {};
}

}  // namespace zarnc
