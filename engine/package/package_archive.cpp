// Package archives: a gzip-compressed tar file, written and read with
// libarchive. Unpacking writes every file itself (no archive_write_disk), so
// each entry's path is checked before anything reaches the disk.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <vector>

#include "package.h"

namespace rix::updpkg {

namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// True when `path` (relative to `root`) stays inside root after lexical
// normalisation.
bool StaysInside(const fs::path& root, const fs::path& path) {
  const fs::path normal = (root / path).lexically_normal();
  const fs::path base = root.lexically_normal();
  auto [rootEnd, unused] = std::mismatch(base.begin(), base.end(), normal.begin(), normal.end());
  (void)unused;
  return rootEnd == base.end();
}

// No part of `relative`'s parent below `root` may be a symbolic link: a write
// through one could land anywhere the link points.
bool ParentsAreRealFolders(const fs::path& root, const fs::path& relative) {
  fs::path current = root;
  for (const auto& part : relative.parent_path()) {
    current /= part;
    std::error_code ec;
    const auto status = fs::symlink_status(current, ec);
    if (ec) return true;  // not there yet: it will be made as a folder
    if (fs::is_symlink(status) || !fs::is_directory(status)) return false;
  }
  return true;
}

// Where the link at `relative` (below `root`) really leads: its target is
// followed as the system would, through every link already below root, and a
// ".." after a link climbs from where that link leads. Parts that do not exist
// yet are taken as plain folders. True when no step leaves root; false for an
// absolute target, a climb above root, or more than kMaxLinkHops links on the
// way (a loop).
constexpr int kMaxLinkHops = 40;
bool LeadsInside(const fs::path& root, const fs::path& relative) {
  std::vector<fs::path> reached;  // the folders from root down to the current one
  std::deque<fs::path> pending(relative.begin(), relative.end());
  int hops = 0;
  while (!pending.empty()) {
    const fs::path part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (reached.empty()) return false;
      reached.pop_back();
      continue;
    }
    fs::path here = root;
    for (const fs::path& folder : reached) here /= folder;
    here /= part;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(here, ec))) {
      reached.push_back(part);
      continue;
    }
    if (++hops > kMaxLinkHops) return false;
    const fs::path target = fs::read_symlink(here, ec);
    if (ec || target.is_absolute()) return false;
    // The target is read from the folder that holds the link.
    pending.insert(pending.begin(), target.begin(), target.end());
  }
  return true;
}

bool WriteEntryData(archive* reader, const fs::path& file, mode_t mode, std::string& error) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "cannot create " + file.string();
    return false;
  }
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  for (;;) {
    const int rc = archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      error = archive_error_string(reader) ? archive_error_string(reader) : "read error";
      return false;
    }
    if (offset > written) {  // a sparse hole
      out.seekp(offset);
      written = offset;
    }
    out.write(static_cast<const char*>(block), static_cast<std::streamsize>(size));
    written += static_cast<la_int64_t>(size);
  }
  out.close();
  if (!out) {
    error = "cannot write " + file.string();
    return false;
  }
  // Only the permission bits that a plug-in file needs; never set-id bits.
  fs::permissions(file, static_cast<fs::perms>(mode & 0755), fs::perm_options::replace);
  return true;
}

}  // namespace

bool PackFolder(const fs::path& folder, const fs::path& archivePath, std::string& error) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    paths.push_back(it->path());
  }
  if (ec) {
    error = "cannot list " + folder.string() + ": " + ec.message();
    return false;
  }
  std::sort(paths.begin(), paths.end());
  std::unique_ptr<archive, WriteFree> writer(archive_write_new());
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  if (archive_write_open_filename(writer.get(), archivePath.c_str()) != ARCHIVE_OK) {
    error = archive_error_string(writer.get());
    return false;
  }
  std::vector<char> buffer(1 << 20);
  for (const auto& path : paths) {
    const auto status = fs::symlink_status(path);
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), path.lexically_relative(folder).c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(status.permissions()) & 0755);
    if (fs::is_symlink(status)) {
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_symlink(entry.get(), fs::read_symlink(path).c_str());
    } else if (fs::is_directory(status)) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
    } else if (fs::is_regular_file(status)) {
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(fs::file_size(path)));
    } else {
      error = "not a file, folder or link: " + path.string();
      return false;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      error = archive_error_string(writer.get());
      return false;
    }
    if (fs::is_regular_file(status)) {
      std::ifstream in(path, std::ios::binary);
      while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0 &&
            archive_write_data(writer.get(), buffer.data(), static_cast<size_t>(got)) != got) {
          error = archive_error_string(writer.get());
          return false;
        }
      }
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    error = archive_error_string(writer.get());
    return false;
  }
  return true;
}

UnpackResult UnpackArchive(const fs::path& archivePath, const fs::path& target,
                           std::string& error) {
  std::error_code ec;
  if (!fs::create_directory(target, ec) || ec) {
    error = "cannot create " + target.string();
    return UnpackResult::kFailed;
  }
  std::unique_ptr<archive, ReadFree> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 20) != ARCHIVE_OK) {
    error = archive_error_string(reader.get());
    return UnpackResult::kFailed;
  }
  archive_entry* entry = nullptr;
  std::vector<fs::path> links;
  for (;;) {
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      error = archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "bad entry";
      return UnpackResult::kFailed;
    }
    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName != nullptr ? rawName : "";
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (!IsSafeRelativePath(name)) {
      error = "entry leaves the package folder: " + name;
      return UnpackResult::kUnsafe;
    }
    const fs::path relative(name);
    const fs::path destination = target / relative;
    if (!ParentsAreRealFolders(target, relative)) {
      error = "entry lies below a link: " + name;
      return UnpackResult::kUnsafe;
    }
    if (archive_entry_hardlink(entry) != nullptr) {
      error = "hard link refused: " + name;
      return UnpackResult::kUnsafe;
    }
    fs::create_directories(destination.parent_path(), ec);
    if (fs::is_symlink(fs::symlink_status(destination, ec))) {
      error = "entry would replace a link: " + name;
      return UnpackResult::kUnsafe;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        fs::create_directories(destination, ec);
        if (ec) {
          error = "cannot create " + destination.string();
          return UnpackResult::kFailed;
        }
        break;
      case AE_IFREG:
        if (!WriteEntryData(reader.get(), destination, archive_entry_perm(entry), error))
          return UnpackResult::kFailed;
        break;
      case AE_IFLNK: {
        const char* linkTarget = archive_entry_symlink(entry);
        const fs::path link(linkTarget != nullptr ? linkTarget : "");
        if (link.empty() || link.is_absolute() ||
            !StaysInside(target, relative.parent_path() / link)) {
          error = "link points outside the package: " + name;
          return UnpackResult::kUnsafe;
        }
        fs::create_symlink(link, destination, ec);
        if (ec) {
          error = "cannot create link " + destination.string();
          return UnpackResult::kFailed;
        }
        links.push_back(relative);
        break;
      }
      default:
        error = "device, FIFO or socket entry refused: " + name;
        return UnpackResult::kUnsafe;
    }
  }
  // Judged once every entry is there: a later link can change where an
  // earlier one leads.
  for (const fs::path& link : links) {
    if (!LeadsInside(target, link)) {
      error = "link leads outside the package through other links: " + link.string();
      return UnpackResult::kUnsafe;
    }
  }
  return UnpackResult::kOk;
}

}  // namespace rix::updpkg
