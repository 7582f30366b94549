// Writes a package archive entry by entry, including entries the package tool
// would never make.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace rix::update_test {

// Builds a gzip-compressed tar archive from a plain list of entries and does not check their paths
// or links, so a test can describe contents that unpacking must refuse. Entries are written in
// list order, which lets a link come before a path below it. Content follows the header only for
// regular files that are not hard links.
struct Entry {
  std::string path;
  unsigned type;     // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR
  std::string data;  // file content or link target
  bool hardlink = false;
};

// Returns void because the ASSERT macros need it; a failed one leaves only this function, not the
// calling test.
inline void WriteArchive(const std::filesystem::path& file, const std::vector<Entry>& entries) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  ASSERT_EQ(ARCHIVE_OK, archive_write_open_filename(writer, file.c_str()));
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0755);
    if (e.hardlink) archive_entry_set_hardlink(entry, e.data.c_str());
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, 0x0103);
    // The size has to be in the header before it is written, as libarchive accepts no more content
    // than the header announces.
    if (e.type == AE_IFREG && !e.hardlink)
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    ASSERT_EQ(ARCHIVE_OK, archive_write_header(writer, entry));
    if (e.type == AE_IFREG && !e.hardlink) archive_write_data(writer, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

}  // namespace rix::update_test
