#pragma once
// The two readers of corpus files behind read_samples: line files (JSON Lines
// or plain text) and dialogue arrays. Each takes the file after its first
// read, which chose the reader.
#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "data/samples.h"
#include "platform/fs.h"

namespace q::sampling {

// Offers the samples of a line file; head is the first read of the file.
Result<void> read_line_file(ReadFile& file, std::string_view head, SampleReservoir& reservoir,
                            const ReadOptions& options);

// Offers the samples of a dialogue array; buf holds the first have bytes of
// the file and has room for kReadChunk.
Result<void> read_array_file(ReadFile& file, char* buf, std::size_t have, SampleReservoir& reservoir);

}  // namespace q::sampling
