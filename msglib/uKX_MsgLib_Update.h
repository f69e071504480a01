// uKX_MsgLib_Update.h - the update check: what a file is, and the answer to it.
//
// The check has two halves, so that it can run on two machines: the side of
// the requester examines its own file (ExamineFile), the side of the answer
// compares those facts with the update source (AnswerUpdate). The stand-in
// runs both in one process; over a broker the facts travel as entries of the
// request (AppendFacts, FactsFromEntries), and the answering side never opens
// a path that a requester chose.

#pragma once

#include "uKX_MsgLib_Text.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx_msglib {

enum class TFileState { Read, NotFound, Unreadable };

struct TFileFacts
{
    TFileState State = TFileState::NotFound;
    std::string Error; // when not Read: why, in English
    uint64_t Size = 0;
    std::u16string Modified; // ISO 8601 UTC
    std::string Sha256;      // lowercase hex
};

// Reads (never writes or runs) the file at aPath. Slow for big files: call it
// where the caller may wait.
TFileFacts ExamineFile(std::u16string_view aPath);

// The facts as entries of a request: Size, Modified and SHA256, or FileStatus
// (NotFound, Unreadable) and Error.
void AppendFacts(std::vector<TEntry> &aEntries, const TFileFacts &aFacts);
// The facts back from a request's entries; malformed facts read as Unreadable.
TFileFacts FactsFromEntries(const std::vector<TEntry> &aEntries);

// Fills aReply's Body and entries for aReply.FileName, whose facts are aLocal:
// when aUpdateDir is set, the file of the same name there is the update source.
void AnswerUpdate(TReply &aReply, const TFileFacts &aLocal, const std::string &aUpdateDir);

} // namespace kx_msglib
