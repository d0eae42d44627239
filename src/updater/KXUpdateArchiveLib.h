#pragma once
#include <archive.h>
#include <archive_entry.h>

#include <QString>

namespace KXUpdate {

// The system's libarchive, opened the first time an update is unpacked: a launch never maps it
// or the compression libraries it pulls in. The header gives each pointer its exact type, so a
// call through the table is checked as a direct call would be.
struct ArchiveLib {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_format_zip) read_support_format_zip;
  decltype(&::archive_read_open_memory) read_open_memory;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data_block) read_data_block;
  decltype(&::archive_read_data_skip) read_data_skip;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_size_is_set) entry_size_is_set;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_perm) entry_perm;
};

// The loaded table, or null with a sentence in `why` that names the missing library. The first
// answer is kept for the life of the process.
const ArchiveLib* archiveLib(QString* why);

// Loads `soname` afresh (never closed); what archiveLib() does once with libarchive.so.13.
const ArchiveLib* loadArchiveLib(const char* soname, QString* why);

}  // namespace KXUpdate
