// Internal to the library: the evaluators that the keyword table
// (keyword_table.cc) names, written in keywords.cc (the plain ones and the
// checksum) and keywords_linux.cc (those that ask the account databases, the
// file flags or extended attributes); the digest evaluators are made by the
// table itself. Each has the KeywordFunc signature; see keywords.h.
// Values that come from names (link targets, user and group names,
// attribute names) are written Vis-encoded, so that each pair is one
// manifest token; an encoding failure is the evaluator's error.
#pragma once

#include <string>
#include <string_view>

#include "vellum/error.h"
#include "vellum/io.h"
#include "vellum/keywords.h"

namespace vellum {

// "size=%d": the size, or for an archive symbolic link its link name's length.
ErrorOr<std::string> sizeKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);
// "type=dir", "type=file", "type=socket", "type=link", "type=fifo",
// "type=char" or "type=block", testing the flags in that order.
ErrorOr<std::string> typeKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);
// "time=%d.%9.9d": seconds and nanoseconds of the modification time.
ErrorOr<std::string> timeKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);
// "tar_time=%d.000000000": the whole seconds of the modification time.
ErrorOr<std::string> tartimeKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);
// "link=%s": an archive entry's link name, or the target of a symbolic link
// on disk (a readlink failure is the error); "" for other files.
ErrorOr<std::string> linkKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);
// "uid=%d" and "gid=%d" of the origin record.
ErrorOr<std::string> uidKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);
ErrorOr<std::string> gidKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);
// "nlink=%d" for a file on disk; "" for an archive entry.
ErrorOr<std::string> nlinkKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);
// "mode=%#o" of the permission, setuid, setgid and sticky bits.
ErrorOr<std::string> modeKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);
// "uname=%s": an archive entry's user name ("" when it has none), or the
// login name of the owner of a file on disk from the user database or the
// account files of its DiskStatus ("" for an id without a name; a failed
// lookup is the error).
ErrorOr<std::string> unameKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);
// "gname=%s": the same for the group, from the group database or files.
ErrorOr<std::string> gnameKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);
// "flags=%s": the file flags in libarchive's names, comma separated, or
// "flags=none"; an archive entry's as its header spells them, a file's on
// disk from statx without following a symbolic link (a failure is the error).
ErrorOr<std::string> flagsKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);
// "xattr.<name>=<Base64 value>" per extended attribute, joined by single
// spaces, with "=" in the encoded name written as "\075"; from the archive
// header, or from the object itself on disk (none where the file system has
// no extended attributes).
ErrorOr<std::string> xattrKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);
// "device=native,%d,%d": the major and minor number of a block or character
// device; "" for other files.
ErrorOr<std::string> deviceKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);
// "cksum=%d" of the contents of a regular file; "" for other files.
ErrorOr<std::string> cksumKeywordFunc(std::string_view path, const FileMeta& info, Reader* r);

}  // namespace vellum
