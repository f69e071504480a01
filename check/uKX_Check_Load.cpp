// uKX_Check_Load.cpp

#include "uKX_Check_Load.h"

#include "uKX_Check_Child.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace kx_check {

namespace {

const char *const KLibraryName = "libKX_MsgClient.so";
const char *const KEntryName = "KX_MsgClientIntf";

struct TElfKind
{
    bool Elf = false;
    int Class = 0; // ELFCLASS32 / ELFCLASS64
    int Data = 0;  // ELFDATA2LSB / ELFDATA2MSB
    int Type = 0;
    int Machine = 0;
};

TElfKind ReadElfKind(const std::string &aPath)
{
    TElfKind kind;
    unsigned char header[20] = {};
    std::ifstream file(aPath, std::ios::binary);
    if (!file.read(reinterpret_cast<char *>(header), sizeof header))
        return kind;
    if (memcmp(header, ELFMAG, SELFMAG) != 0)
        return kind;
    kind.Elf = true;
    kind.Class = header[EI_CLASS];
    kind.Data = header[EI_DATA];
    const bool big = kind.Data == ELFDATA2MSB;
    kind.Type = big ? (header[16] << 8) | header[17] : header[16] | (header[17] << 8);
    kind.Machine = big ? (header[18] << 8) | header[19] : header[18] | (header[19] << 8);
    return kind;
}

std::string MachineName(int aMachine)
{
    switch (aMachine) {
    case EM_386:
        return "Intel 80386";
    case EM_X86_64:
        return "x86-64";
    case EM_ARM:
        return "ARM";
    case EM_AARCH64:
        return "AArch64";
    case EM_RISCV:
        return "RISC-V";
    case EM_PPC:
        return "PowerPC";
    case EM_PPC64:
        return "PowerPC64";
    case EM_S390:
        return "IBM S/390";
    case EM_MIPS:
        return "MIPS";
    case EM_LOONGARCH:
        return "LoongArch";
    default:
        return "machine " + std::to_string(aMachine);
    }
}

std::string Describe(const TElfKind &aKind)
{
    return std::string("ELF ")
        + (aKind.Class == ELFCLASS32       ? "32-bit"
               : aKind.Class == ELFCLASS64 ? "64-bit"
                                           : "?-bit")
        + (aKind.Data == ELFDATA2MSB ? " big-endian " : " ") + MachineName(aKind.Machine);
}

// Why the file at aPath cannot be this process's library, or "" when it might be.
std::string ElfProblem(const std::string &aPath)
{
    const TElfKind kind = ReadElfKind(aPath);
    if (!kind.Elf)
        return "not a shared library: " + aPath + " is no ELF file";
    const TElfKind own = ReadElfKind("/proc/self/exe");
    if (own.Elf && (kind.Class != own.Class || kind.Data != own.Data || kind.Machine != own.Machine))
        return "wrong architecture: " + aPath + " is " + Describe(kind) + ", this tool is " + Describe(own);
    if (kind.Type == ET_REL)
        return "not a shared library: " + aPath + " is an object file (link it with -shared)";
    return {};
}

std::string Directory(const std::string &aPath)
{
    const size_t slash = aPath.rfind('/');
    return slash == std::string::npos ? std::string(".") : aPath.substr(0, slash);
}

std::string OwnDirectory()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    return Directory(path);
}

// The folders the dynamic loader searches for the program's library, in its order.
std::vector<std::string> SearchFolders()
{
    std::vector<std::string> out;
    if (const char *list = getenv("LD_LIBRARY_PATH")) {
        std::string rest = list;
        size_t start = 0;
        while (start <= rest.size()) {
            const size_t colon = rest.find_first_of(":;", start);
            const std::string item = rest.substr(start, colon == std::string::npos ? colon : colon - start);
            if (!item.empty())
                out.push_back(item);
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    out.push_back(OwnDirectory());
    out.push_back(OwnDirectory() + "/../lib");
    out.push_back(OwnDirectory() + "/../lib/KX_MsgClient/standin"); // where the packages put it
    return out;
}

// The first libKX_MsgClient.so in the search folders, or "".
std::string FindInFolders()
{
    for (const std::string &folder : SearchFolders()) {
        const std::string candidate = folder + "/" + KLibraryName;
        struct stat info
        { };
        if (stat(candidate.c_str(), &info) == 0)
            return candidate;
    }
    return {};
}

// dlerror's text turned into the reason a library author needs.
std::string Classify(const std::string &aError, const std::string &aPath)
{
    const std::string cannotOpen = ": cannot open shared object file";
    const size_t open = aError.find(cannotOpen);
    if (open != std::string::npos) {
        // "<library>: <dependency>: cannot open shared object file: ..."
        const size_t before = aError.rfind(": ", open > 0 ? open - 1 : 0);
        const std::string name =
            before == std::string::npos ? aError.substr(0, open) : aError.substr(before + 2, open - before - 2);
        if (name != aPath && name != KLibraryName)
            return "missing dependency: " + name + " (needed by " + aPath + ", not found by the dynamic loader)";
        return "not found: " + aError;
    }
    const size_t undefined = aError.find("undefined symbol: ");
    if (undefined != std::string::npos) {
        return "missing dependency: the library needs the symbol " + aError.substr(undefined + 18)
            + ", which no library it links defines (link with -Wl,--no-undefined to see this at build time)";
    }
    if (aError.find("wrong ELF class") != std::string::npos || aError.find("ELF file") != std::string::npos)
        return "wrong architecture: " + aError;
    return aError;
}

std::string NotFoundHere()
{
    // The loader passes over a library of another architecture without a word.
    const std::string candidate = FindInFolders();
    if (!candidate.empty()) {
        const std::string problem = ElfProblem(candidate);
        if (!problem.empty())
            return problem;
    }
    std::string folders;
    for (const std::string &folder : SearchFolders())
        folders += (folders.empty() ? "" : ", ") + folder;
    return std::string("not found: no ") + KLibraryName + " in " + folders
        + " (LD_LIBRARY_PATH first, then beside KX_MsgClient_Check and where the packages put the stand-in)";
}

// In the probe process.
int Probe(const std::string &aOption)
{
    std::string path = aOption;
    if (!path.empty()) {
        struct stat info
        { };
        if (stat(path.c_str(), &info) != 0) {
            TChannel::Send("ERR", "not found: " + path + " (" + strerror(errno) + ")");
            return 0;
        }
        const std::string problem = ElfProblem(path);
        if (!problem.empty()) {
            TChannel::Send("ERR", problem);
            return 0;
        }
        char absolute[PATH_MAX];
        if (realpath(path.c_str(), absolute))
            path = absolute;
    }
    if (path.empty()) {
        // The loader's order for the program's NEEDED entry: LD_LIBRARY_PATH, then
        // its RUNPATH. Searched here, not left to dlopen, because a sanitizer's
        // dlopen interceptor would hide this executable's RUNPATH from the loader.
        const std::string candidate = FindInFolders();
        if (!candidate.empty()) {
            char absolute[PATH_MAX];
            path = realpath(candidate.c_str(), absolute) ? absolute : candidate;
            const std::string problem = ElfProblem(path);
            if (!problem.empty()) {
                TChannel::Send("ERR", problem);
                return 0;
            }
        }
    }
    // Still nothing: the system's folders, as the loader tries last.
    void *handle = dlopen(path.empty() ? KLibraryName : path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *error = dlerror();
        const std::string text = error ? error : "dlopen failed";
        if (path.empty() && text.rfind(std::string(KLibraryName) + ": cannot open", 0) == 0)
            TChannel::Send("ERR", NotFoundHere());
        else
            TChannel::Send("ERR", Classify(text, path.empty() ? KLibraryName : path));
        return 0;
    }
    if (path.empty()) {
        link_map *map = nullptr;
        if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
            char absolute[PATH_MAX];
            path = realpath(map->l_name, absolute) ? absolute : map->l_name;
        }
    }
    if (!dlsym(handle, KEntryName)) {
        TChannel::Send("ERR",
                       std::string("no such symbol: ") + path + " does not export " + KEntryName
                           + " (declare it through uKX_MsgClientIntf.h, extern \"C\" with default visibility)");
        return 0;
    }
    TChannel::Send("OK", path);
    return 0;
}

} // namespace

TLocated LocateLibrary(const std::string &aOption, double aTimeoutSeconds)
{
    TLocated out;
    const TChildOutcome outcome = RunInChild([&] { return Probe(aOption); }, aTimeoutSeconds, {});
    if (const TRecord *ok = outcome.Last("OK"))
        out.Path = ok->Text;
    else if (const TRecord *error = outcome.Last("ERR"))
        out.Error = error->Text;
    else
        out.Error = "the library failed while loading: " + outcome.Failure(aTimeoutSeconds);
    return out;
}

TEntryFunction OpenLibrary(const std::string &aPath, std::string &aError)
{
    void *handle = dlopen(aPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *error = dlerror();
        aError = Classify(error ? error : "dlopen failed", aPath);
        return nullptr;
    }
    void *entry = dlsym(handle, KEntryName);
    if (!entry) {
        aError = std::string("no such symbol: ") + KEntryName;
        return nullptr;
    }
    return reinterpret_cast<TEntryFunction>(entry);
}

} // namespace kx_check
