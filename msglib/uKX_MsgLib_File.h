// uKX_MsgLib_File.h - the one room of msglib that knows the operating system:
// reading a file by its path for the update check, the real path of a link,
// the wall clock, and where an object lives. uKX_MsgLib_File_Posix.cpp and
// uKX_MsgLib_File_Windows.cpp are its two sides; nothing else in msglib calls
// the system.
//
// Paths are UTF-8 here. No length limit of the system's path calls applies:
// the POSIX side opens a path one folder at a time, the Windows side passes
// absolute paths in their long form (\\?\).

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kx_msglib {

// Why a file call failed, in English whatever the locale.
struct TFileError
{
    bool NotFound = false; // the file or a folder on its way is not there
    std::string Text;
};

// A moment of a file's clock: seconds and nanoseconds since 1970 in UTC.
struct TFileTime
{
    int64_t Seconds = 0;
    int64_t Nanoseconds = 0;
};

enum class TFileKind { Regular, Directory, Other };

// What the system says of an open file. A change of the content changes Size,
// Modified or, when someone set that back, Changed.
struct TFileInfo
{
    uint64_t Volume = 0; // with Id: which file this is
    uint64_t Id = 0;
    uint64_t Size = 0;
    TFileTime Modified;
    TFileTime Changed;
    TFileKind Kind = TFileKind::Other;
};

// A file opened for reading only; never blocks on opening (a FIFO must not
// hang the check). Closed by its destructor.
class TFileReader
{
public:
    TFileReader() = default;
    TFileReader(const TFileReader &) = delete;
    TFileReader &operator=(const TFileReader &) = delete;
    ~TFileReader();

    bool Open(const std::string &aPath, TFileError &aError);
    bool Info(TFileInfo &aInfo, TFileError &aError) const;
    // Up to aSize bytes into aBuffer: how many, 0 at the end, -1 on failure.
    int64_t Read(void *aBuffer, size_t aSize, TFileError &aError);

private:
    intptr_t FHandle = -1;
};

// Whether aPath itself (not what it leads to) is a symbolic link.
bool IsSymbolicLink(const std::string &aPath);
// aPath with every link resolved; empty with aError set when that fails.
std::string RealPath(const std::string &aPath, TFileError &aError);
// The folder separators of a path.
bool IsPathSeparator(char16_t aChar) noexcept;
// The wall clock now.
TFileTime WallClock() noexcept;
// Whether aObject lies in the static storage of the program or of a loaded
// library (the system names the module whose image holds it): neither heap
// nor stack.
bool IsStaticObject(const void *aObject) noexcept;

} // namespace kx_msglib
