// The bytes of a manifest as its writer meant them, wherever they come from:
// decoded when compressed, and refused at once when they are no text.
//
// 1. Compression is recognised by its magic number: gzip, bzip2 and lz4
//    frames are decoded by the tool's own decoders, xz, zstd and legacy lz4
//    by libarchive (decompress.h); anything else is taken as it is.
// 2. Binary data is never parsed: a NUL byte anywhere, or more than a third
//    of the first 64 KiB in bytes that are neither printable ASCII, tab, CR,
//    LF nor part of valid UTF-8, fails the read with
//    "<name>: not a manifest (binary data at line N)", N the line of the NUL
//    or of the first such byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vellum/io.h"

namespace vellum {

// The text of the manifest read from input, which must outlive the reader;
// name stands for it in errors ("standard input", or a path). Errors of input
// and of decoding are passed on unchanged; after an error every later Read
// returns it again. For one thread at a time.
std::unique_ptr<Reader> NewManifestReader(Reader& input, std::string name);

// The judgement of NewManifestReader on head, the first bytes of a text (up
// to 64 KiB): 0 when they may be a manifest, or else the number of the line
// that shows they are binary data.
int64_t BinaryDataLine(std::string_view head);

}  // namespace vellum
