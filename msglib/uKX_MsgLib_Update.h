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
// where the caller may wait. Facts are kept by device, inode, size, change and
// modification time, so that a file is hashed again only once it changed; a
// file is hashed by one caller at a time, and others that ask for it then
// wait for that hash. A file changed in the last two seconds is hashed anew
// each time (its time stamps may not yet tell a second change).
TFileFacts ExamineFile(std::u16string_view aPath);

// Stops hashing, for the end of the process: a hash under way ends after its
// current chunk, and ExamineFile answers Unreadable ("stopped: the process is
// ending") until ResumeHashing. Safe from any thread, also from exit handlers.
void StopHashing() noexcept;
void ResumeHashing() noexcept;
// How many hashes were started since the process began.
uint64_t FilesHashed() noexcept;

// The facts as entries of a request: Size, Modified and SHA256, or FileStatus
// (NotFound, Unreadable) and Error.
void AppendFacts(std::vector<TEntry> &aEntries, const TFileFacts &aFacts);
// The facts back from a request's entries; malformed facts read as Unreadable.
TFileFacts FactsFromEntries(const std::vector<TEntry> &aEntries);

// Fills aReply's Body and entries for aReply.FileName, whose facts are aLocal:
// when aUpdateDir is set, the file of the same name there is the update source.
// A link there that leads outside aUpdateDir is refused: the answer says
// Unreadable and tells nothing of the file it leads to. An aUpdateDir that is
// set but is no folder (a typo, a folder not yet made) is a fault to show, so
// the answer is Unreadable, never UpToDate.
void AnswerUpdate(TReply &aReply, const TFileFacts &aLocal, const std::string &aUpdateDir);
// Whether aPath names a folder that is there.
bool IsFolder(const std::string &aPath);

} // namespace kx_msglib
