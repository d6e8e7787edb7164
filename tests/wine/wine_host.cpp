// A stand-in for the host editor, run under Wine: loads Pluvex.xfm with
// LoadLibrary as the editor does and checks it from the outside only. The
// records are raw bytes at the host's offsets, every call goes through a thunk
// that checks the stack and the callee-saved registers, the DLL's imports of
// MessageBoxA, GlobalAlloc and GlobalFree are patched to capture messages and
// allocations, and the host's services are stdcall code that clobbers what
// real code may.
//   pluvex_wine_host exports|resource|query|abi|xfmdo|parity
// Expects Pluvex.xfm beside the program; parity reads the native build's
// results (NAME.out, NAME.progress) from the working directory.
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "parity_inputs.h"

extern "C" {
struct CallReport {
    uint32_t eax;
    uint32_t popped;  // bytes of arguments the callee removed
    uint32_t ebx, esi, edi, ebp;
    uint32_t callEsp;
};
void CallChecked(const void* fn, const uint32_t* args, uint32_t argCount, uint32_t misalign, CallReport* report);

uint32_t __stdcall ReadDataService(void* buffer, uint32_t byteOffset, uint32_t byteCount);
uint32_t __stdcall WriteDataService(const void* buffer, uint32_t byteOffset, uint32_t byteCount);
uint32_t __stdcall ProgressService(uint32_t position, uint32_t total);
uint32_t __stdcall StatusTextService(const char* text, int32_t number);
void __cdecl FinishService(const void* context);

uint32_t __stdcall ReadDataImpl(void* buffer, uint32_t byteOffset, uint32_t byteCount);
uint32_t __stdcall WriteDataImpl(const void* buffer, uint32_t byteOffset, uint32_t byteCount);
uint32_t __stdcall ProgressImpl(uint32_t position, uint32_t total);
uint32_t __stdcall StatusTextImpl(const char* text, int32_t number);
void __cdecl FinishImpl(const void* context);
}

namespace {

// ---------------------------------------------------------------- reporting

int g_passed = 0;
int g_failed = 0;
const char* g_case = "";
int g_caseFailures = 0;

void BeginCase(const char* name) {
    g_case = name;
    g_caseFailures = 0;
}

void EndCase() {
    if (g_caseFailures == 0) {
        ++g_passed;
        std::printf("ok   %s\n", g_case);
    } else {
        ++g_failed;
        std::printf("FAIL %s\n", g_case);
    }
}

__attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3))) bool Check(bool ok, const char* format, ...) {
    if (ok) return true;
    ++g_caseFailures;
    std::printf("  %s: ", g_case);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    return false;
}

// Index of the first differing byte, or -1.
long FirstDifference(const void* a, const void* b, size_t bytes) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < bytes; ++i)
        if (x[i] != y[i]) return static_cast<long>(i);
    return -1;
}

// ---------------------------------------------------------------- the DLL

HMODULE g_dll = nullptr;
const char* const kEntryNames[] = {"QueryXfm", "XfmInit", "XfmSetup", "XfmDo", "XfmDestroy"};
const uint16_t kEntryOrdinals[] = {2, 3, 4, 5, 6};
const uint32_t kMisalignments[] = {0, 4, 8, 12};

const void* Entry(const char* name) { return reinterpret_cast<const void*>(GetProcAddress(g_dll, name)); }

const IMAGE_NT_HEADERS32* NtHeaders(HMODULE module) {
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
}

template <class T>
T* AtRva(HMODULE module, uint32_t rva) {
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(module) + rva);
}

const IMAGE_DATA_DIRECTORY& Directory(HMODULE module, int index) {
    return NtHeaders(module)->OptionalHeader.DataDirectory[index];
}

// The import address table slot through which `module` calls dll!function.
void** ImportSlot(HMODULE module, const char* dll, const char* function) {
    const auto& dir = Directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
    for (auto* d = AtRva<IMAGE_IMPORT_DESCRIPTOR>(module, dir.VirtualAddress); d->Name != 0; ++d) {
        if (_stricmp(AtRva<const char>(module, d->Name), dll) != 0) continue;
        auto* names = AtRva<IMAGE_THUNK_DATA32>(module, d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk);
        auto* slots = AtRva<IMAGE_THUNK_DATA32>(module, d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL32(names->u1.Ordinal)) continue;
            const auto* byName = AtRva<const IMAGE_IMPORT_BY_NAME>(module, names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
                return reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    return nullptr;
}

bool PatchImport(const char* dll, const char* function, void* replacement) {
    void** slot = ImportSlot(g_dll, dll, function);
    if (slot == nullptr) {
        std::printf("Pluvex.xfm does not import %s!%s\n", dll, function);
        return false;
    }
    DWORD old = 0;
    VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
    *slot = replacement;
    VirtualProtect(slot, sizeof(void*), old, &old);
    return true;
}

// ---------------------------------------------------------------- guarded memory

// Memory whose last byte is followed by an inaccessible page, so that a read
// or write past the end faults at once. The start is kept `alignment`-aligned
// (8 for GlobalAlloc's blocks); sizes that are multiples of it end exactly at
// the guard.
struct Guarded {
    uint8_t* region = nullptr;
    uint8_t* data = nullptr;
};

Guarded AllocateGuarded(size_t bytes, uintptr_t alignment = 8) {
    const size_t page = 4096;
    const size_t usable = (bytes + 8 + page - 1) / page * page;
    auto* region = static_cast<uint8_t*>(VirtualAlloc(nullptr, usable + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (region == nullptr) return {};
    DWORD old = 0;
    VirtualProtect(region + usable, page, PAGE_NOACCESS, &old);
    const uintptr_t start = (reinterpret_cast<uintptr_t>(region + usable) - bytes) & ~(alignment - 1);
    return {region, reinterpret_cast<uint8_t*>(start)};
}

void FreeGuarded(const Guarded& g) { VirtualFree(g.region, 0, MEM_RELEASE); }

// ---------------------------------------------------------------- captured platform calls

struct Message {
    HWND owner;
    std::string text;
    std::string caption;
    UINT style;
};

std::vector<std::string> g_events;  // the order of platform and host calls
std::vector<Message> g_messages;
std::vector<Guarded> g_live;
bool g_failAllocation = false;
UINT g_allocFlags = 0;
SIZE_T g_allocBytes = 0;
void* g_allocated = nullptr;
int g_unknownFrees = 0;

void Event(const char* name) {
    // Progress comes in bursts; one entry keeps the order readable.
    if (std::strcmp(name, "progress") == 0 && !g_events.empty() && g_events.back() == name) return;
    g_events.push_back(name);
}

int WINAPI MessageBoxHook(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
    Event("message");
    g_messages.push_back({owner, text ? text : "(null)", caption ? caption : "(null)", style});
    return IDOK;
}

HGLOBAL WINAPI GlobalAllocHook(UINT flags, SIZE_T bytes) {
    Event("alloc");
    g_allocFlags = flags;
    g_allocBytes = bytes;
    if (g_failAllocation) return nullptr;
    const Guarded g = AllocateGuarded(bytes);
    if (g.data == nullptr) return nullptr;
    g_live.push_back(g);
    g_allocated = g.data;
    return static_cast<HGLOBAL>(g.data);
}

HGLOBAL WINAPI GlobalFreeHook(HGLOBAL memory) {
    Event("free");
    for (size_t k = 0; k < g_live.size(); ++k) {
        if (g_live[k].data == memory) {
            FreeGuarded(g_live[k]);
            g_live.erase(g_live.begin() + static_cast<long>(k));
            return nullptr;
        }
    }
    ++g_unknownFrees;
    return memory;
}

bool InstallHooks() {
    return PatchImport("USER32.dll", "MessageBoxA", reinterpret_cast<void*>(&MessageBoxHook)) &&
           PatchImport("KERNEL32.dll", "GlobalAlloc", reinterpret_cast<void*>(&GlobalAllocHook)) &&
           PatchImport("KERNEL32.dll", "GlobalFree", reinterpret_cast<void*>(&GlobalFreeHook));
}

// ---------------------------------------------------------------- the host's side of XfmDo

struct Host {
    std::vector<uint8_t> selection;  // the bytes readData serves
    uint16_t readStatus = 0;
    uint32_t cancelAt = 0;  // set the flag at the first progress position >= this
    volatile int32_t cancelFlag = 0;

    void* readBuffer = nullptr;
    uint32_t readOffset = 0, readCount = 0;
    const void* writeBuffer = nullptr;
    uint32_t writeOffset = 0, writeCount = 0;
    std::vector<uint8_t> written;
    std::vector<uint32_t> positions;
    int badTotals = 0;
    uint32_t expectedTotal = 0;
    std::string status;
    int32_t statusNumber = -1;
    const void* finishedWith = nullptr;
};

Host* g_host = nullptr;

}  // namespace

extern "C" uint32_t __stdcall ReadDataImpl(void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    Event("read");
    g_host->readBuffer = buffer;
    g_host->readOffset = byteOffset;
    g_host->readCount = byteCount;
    const size_t bytes = byteCount < g_host->selection.size() ? byteCount : g_host->selection.size();
    std::memcpy(buffer, g_host->selection.data(), bytes);
    // Only the low 16 bits are the status; real hosts leave whatever is in EAX above them.
    return 0xBEEF0000u | g_host->readStatus;
}

extern "C" uint32_t __stdcall WriteDataImpl(const void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    Event("write");
    g_host->writeBuffer = buffer;
    g_host->writeOffset = byteOffset;
    g_host->writeCount = byteCount;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    g_host->written.assign(bytes, bytes + byteCount);
    return 0x12345678u;
}

extern "C" uint32_t __stdcall ProgressImpl(uint32_t position, uint32_t total) {
    Event("progress");
    g_host->positions.push_back(position);
    if (total != g_host->expectedTotal) ++g_host->badTotals;
    if (g_host->cancelAt != 0 && position >= g_host->cancelAt) g_host->cancelFlag = 1;
    return 0xFFFFFFFFu;
}

extern "C" uint32_t __stdcall StatusTextImpl(const char* text, int32_t number) {
    Event("status");
    g_host->status = text;
    g_host->statusNumber = number;
    return 0xFFFFFFFFu;
}

extern "C" void __cdecl FinishImpl(const void* context) {
    Event("finish");
    g_host->finishedWith = context;
}

namespace {

bool CheckPreserved(const CallReport& r, uint32_t argBytes, const char* what) {
    return Check(r.popped == argBytes, "%s removed %u bytes of arguments, expected %u", what, r.popped, argBytes) &
           Check(r.ebx == 0xB0B1B2B3 && r.esi == 0x51525354 && r.edi == 0xD0D1D2D3 && r.ebp == 0xE0E1E2E3,
                 "%s changed callee-saved registers: ebx %08x esi %08x edi %08x ebp %08x", what, r.ebx, r.esi, r.edi,
                 r.ebp);
}

CallReport Call(const void* fn, std::initializer_list<uint32_t> args, uint32_t misalign, const char* what) {
    CallReport r{};
    CallChecked(fn, args.begin(), static_cast<uint32_t>(args.size()), misalign, &r);
    Check((r.callEsp & 15) == misalign, "thunk set ESP %% 16 = %u, wanted %u", r.callEsp & 15, misalign);
    CheckPreserved(r, static_cast<uint32_t>(4 * args.size()), what);
    return r;
}

uint32_t Address(const volatile void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The XfmContext as the host lays it out, in a page of its own that is made
// read-only and followed by a guard page: the plug-in may read the 60 bytes
// and nothing else, and may write none of them.
struct ContextFields {
    int16_t channels = 1;
    int16_t bitsPerSample = 16;
    uint16_t frameBytes = 2;
    uint32_t selStart = 0;
    uint32_t selEnd = 0;
    bool optionalServices = true;
};

class HostContext {
public:
    HostContext(const ContextFields& fields, Host& host) : memory_(AllocateGuarded(60, 4)) {
        uint8_t* c = memory_.data;
        std::memset(c, 0xCC, 60);  // the host's own fields, which the plug-in does not read
        Put16(c + 0, static_cast<uint16_t>(fields.channels));
        Put16(c + 2, static_cast<uint16_t>(fields.bitsPerSample));
        Put16(c + 4, fields.frameBytes);
        Put32(c + 16, fields.selStart);
        Put32(c + 20, fields.selEnd);
        Put32(c + 36, Address(reinterpret_cast<void*>(&ReadDataService)));
        Put32(c + 40, Address(reinterpret_cast<void*>(&WriteDataService)));
        Put32(c + 44, Address(&host.cancelFlag));
        Put32(c + 48, fields.optionalServices ? Address(reinterpret_cast<void*>(&ProgressService)) : 0);
        Put32(c + 52, fields.optionalServices ? Address(reinterpret_cast<void*>(&StatusTextService)) : 0);
        Put32(c + 56, fields.optionalServices ? Address(reinterpret_cast<void*>(&FinishService)) : 0);
        std::memcpy(snapshot_, c, 60);
        DWORD old = 0;
        VirtualProtect(c, 60, PAGE_READONLY, &old);
    }
    ~HostContext() { FreeGuarded(memory_); }
    HostContext(const HostContext&) = delete;
    HostContext& operator=(const HostContext&) = delete;

    const void* address() const { return memory_.data; }
    bool unchanged() const { return std::memcmp(snapshot_, memory_.data, 60) == 0; }

private:
    static void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
    static void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
    Guarded memory_;
    uint8_t snapshot_[60];
};

void ResetCaptures() {
    g_events.clear();
    g_messages.clear();
    g_failAllocation = false;
    g_allocFlags = 0xFFFFFFFF;
    g_allocBytes = 0;
    g_allocated = nullptr;
    g_unknownFrees = 0;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

std::vector<uint8_t> Bytes(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> b(samples.size() * 2);
    if (!b.empty()) std::memcpy(b.data(), samples.data(), b.size());
    return b;
}

// Runs XfmDo through the thunk; returns its 32-bit result.
uint32_t RunXfmDo(const ContextFields& fields, Host& host, uint32_t misalign) {
    g_host = &host;
    host.expectedTotal = fields.selEnd - fields.selStart + 1;
    HostContext context(fields, host);
    const CallReport r = Call(Entry("XfmDo"), {Address(context.address())}, misalign, "XfmDo");
    Check(context.unchanged(), "XfmDo changed the host's context");
    Check(g_live.empty(), "%zu allocations still live after XfmDo", g_live.size());
    Check(g_unknownFrees == 0, "GlobalFree of memory that GlobalAlloc did not return");
    Check(host.badTotals == 0, "%d progress calls with a total other than n", host.badTotals);
    if (host.finishedWith != nullptr)
        Check(host.finishedWith == context.address(), "finish got %p, not the context", host.finishedWith);
    g_host = nullptr;
    return r.eax;
}

std::vector<int16_t> Quiet(uint32_t n) {
    std::vector<int16_t> s(n);
    for (uint32_t k = 0; k < n; ++k) s[k] = static_cast<int16_t>(static_cast<int32_t>(k * 37 % 20001) - 10000);
    return s;
}

// ---------------------------------------------------------------- exports

DWORD WINAPI ReturnSeven(void*) { return 7; }

void TestExports() {
    BeginCase("exports by name and by ordinal are the same functions");
    for (int k = 0; k < 5; ++k) {
        const FARPROC byName = GetProcAddress(g_dll, kEntryNames[k]);
        const FARPROC byOrdinal = GetProcAddress(g_dll, MAKEINTRESOURCEA(kEntryOrdinals[k]));
        Check(byName != nullptr, "%s is not exported", kEntryNames[k]);
        Check(byName == byOrdinal, "%s is %p by name, %p by ordinal %u", kEntryNames[k],
              reinterpret_cast<void*>(byName), reinterpret_cast<void*>(byOrdinal), kEntryOrdinals[k]);
    }
    EndCase();

    BeginCase("nothing else is exported");
    for (uint16_t ordinal : {uint16_t{1}, uint16_t{7}}) {
        Check(GetProcAddress(g_dll, MAKEINTRESOURCEA(ordinal)) == nullptr, "ordinal %u resolves", ordinal);
    }
    for (const char* decorated : {"QueryXfm@4", "_QueryXfm@4", "XfmDo@4", "_XfmDo@4", "DllMain"}) {
        Check(GetProcAddress(g_dll, decorated) == nullptr, "%s resolves", decorated);
    }
    const auto& dir = Directory(g_dll, IMAGE_DIRECTORY_ENTRY_EXPORT);
    const auto* exports = AtRva<const IMAGE_EXPORT_DIRECTORY>(g_dll, dir.VirtualAddress);
    Check(std::strcmp(AtRva<const char>(g_dll, exports->Name), "Pluvex.xfm") == 0, "export table names the library %s",
          AtRva<const char>(g_dll, exports->Name));
    Check(exports->Base == 2 && exports->NumberOfFunctions == 5 && exports->NumberOfNames == 5,
          "ordinal base %lu, %lu functions, %lu names", exports->Base, exports->NumberOfFunctions,
          exports->NumberOfNames);
    EndCase();

    BeginCase("imports only system libraries");
    const auto& imports = Directory(g_dll, IMAGE_DIRECTORY_ENTRY_IMPORT);
    for (auto* d = AtRva<const IMAGE_IMPORT_DESCRIPTOR>(g_dll, imports.VirtualAddress); d->Name != 0; ++d) {
        const char* name = AtRva<const char>(g_dll, d->Name);
        Check(_stricmp(name, "KERNEL32.dll") == 0 || _stricmp(name, "USER32.dll") == 0 ||
                  _stricmp(name, "msvcrt.dll") == 0,
              "imports %s", name);
    }
    Check(Directory(g_dll, IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size == 0, "has delay-load imports");
    EndCase();

    BeginCase("load hook reports success for thread attach and detach");
    const void* entryPoint = AtRva<const void>(g_dll, NtHeaders(g_dll)->OptionalHeader.AddressOfEntryPoint);
    for (uint32_t reason : {uint32_t{DLL_THREAD_ATTACH}, uint32_t{DLL_THREAD_DETACH}}) {
        const CallReport r = Call(entryPoint, {Address(g_dll), reason, 0}, 4, "load hook");
        Check(r.eax == TRUE, "reason %u returned %u", reason, r.eax);
    }
    HANDLE thread = CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, nullptr);
    DWORD code = 0;
    Check(thread != nullptr && WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0 &&
              GetExitCodeThread(thread, &code) && code == 7,
          "a thread started and ended while the library was loaded did not run normally");
    if (thread != nullptr) CloseHandle(thread);
    EndCase();

    BeginCase("unload and reload");
    Check(FreeLibrary(g_dll) != 0, "FreeLibrary failed");
    Check(GetModuleHandleA("Pluvex.xfm") == nullptr, "still loaded after FreeLibrary");
    g_dll = LoadLibraryA("Pluvex.xfm");
    Check(g_dll != nullptr, "reload failed: error %lu", GetLastError());
    EndCase();
}

// ---------------------------------------------------------------- resource

// The toolbar picture, written out independently of the text file the build
// turns into the bitmap: the rows top first, one palette index per pixel.
const char* const kIconRows[20] = {
    "fff7666666666667ffff", "fff6fffccccccff6ffff", "fff6fcc7fff7ccf67fff", "fff6fc7ffffffccf6fff",
    "fff6c7fffffff7cf6fff", "fff6cfffffffffcf6fff", "ff767fffffffff7c67ff", "ff6cfffffffffffcc6ff",
    "ff67fffffffffff7c6ff", "ff67ffffffffffffc6ff", "ff6ffffffffffffff6ff", "f76ffffffffffffff6ff",
    "f67ffffffffffffff67f", "f6fffffffffffffff76f", "f6ffffffffffffffff6f", "f6ffffffffffffffff6f",
    "76ffffffffffffffff6f", "67ffffffffffffffff67", "6fffffffffffffffff76", "6ffffffffffffffffff6",
};

std::vector<uint8_t> ExpectedIcon() {
    std::vector<uint8_t> b = {
        40, 0, 0, 0,  20, 0, 0, 0,  20, 0, 0, 0,  1, 0,  4, 0,  // size, width, height, planes, bits
        0, 0, 0, 0,   240, 0, 0, 0,                              // uncompressed, image size
        0, 0, 0, 0,   0, 0, 0, 0,   0, 0, 0, 0,   0, 0, 0, 0,    // resolution, colours used, important
        // Palette, blue-green-red-reserved.
        0, 0, 0, 0,       0, 0, 128, 0,     0, 128, 0, 0,     0, 128, 128, 0,
        128, 0, 0, 0,     128, 0, 128, 0,   128, 128, 0, 0,   192, 192, 192, 0,
        128, 128, 128, 0, 0, 0, 255, 0,     0, 255, 0, 0,     0, 255, 255, 0,
        255, 0, 0, 0,     255, 0, 255, 0,   255, 255, 0, 0,   255, 255, 255, 0,
    };
    auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    for (int row = 19; row >= 0; --row) {
        for (int x = 0; x < 20; x += 2)
            b.push_back(static_cast<uint8_t>(nibble(kIconRows[row][x]) << 4 | nibble(kIconRows[row][x + 1])));
        b.push_back(0x80);
        b.push_back(0x80);
    }
    return b;
}

struct ResourceListing {
    std::vector<uintptr_t> types;
    std::vector<std::string> names;
    std::vector<WORD> languages;
};

BOOL CALLBACK ListType(HMODULE, LPSTR type, LONG_PTR listing) {
    reinterpret_cast<ResourceListing*>(listing)->types.push_back(reinterpret_cast<uintptr_t>(type));
    return TRUE;
}

BOOL CALLBACK ListName(HMODULE, LPCSTR, LPSTR name, LONG_PTR listing) {
    reinterpret_cast<ResourceListing*>(listing)->names.push_back(IS_INTRESOURCE(name) ? "#number" : name);
    return TRUE;
}

BOOL CALLBACK ListLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR listing) {
    reinterpret_cast<ResourceListing*>(listing)->languages.push_back(language);
    return TRUE;
}

void TestResource() {
    ResourceListing found;
    BeginCase("TOOLBARICON is the only resource");
    EnumResourceTypesA(g_dll, ListType, reinterpret_cast<LONG_PTR>(&found));
    Check(found.types.size() == 1 && found.types[0] == reinterpret_cast<uintptr_t>(RT_BITMAP),
          "%zu resource types, the first %#lx", found.types.size(),
          static_cast<unsigned long>(found.types.empty() ? 0 : found.types[0]));
    EnumResourceNamesA(g_dll, RT_BITMAP, ListName, reinterpret_cast<LONG_PTR>(&found));
    Check(found.names.size() == 1 && found.names[0] == "TOOLBARICON", "bitmaps: %s", Joined(found.names).c_str());
    EnumResourceLanguagesA(g_dll, RT_BITMAP, "TOOLBARICON", ListLanguage, reinterpret_cast<LONG_PTR>(&found));
    Check(found.languages.size() == 1 && found.languages[0] == 1033, "%zu languages, the first %u",
          found.languages.size(), found.languages.empty() ? 0u : found.languages[0]);
    EndCase();

    BeginCase("TOOLBARICON holds the 344 bytes of the picture");
    HRSRC resource = FindResourceExA(g_dll, RT_BITMAP, "TOOLBARICON", 1033);
    if (Check(resource != nullptr, "not found as bitmap, language 1033")) {
        const DWORD size = SizeofResource(g_dll, resource);
        const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(g_dll, resource)));
        const std::vector<uint8_t> expected = ExpectedIcon();
        Check(expected.size() == 344, "expected picture is %zu bytes", expected.size());
        if (Check(size == expected.size() && bytes != nullptr, "resource is %lu bytes", size)) {
            const long at = FirstDifference(bytes, expected.data(), expected.size());
            Check(at < 0, "first difference at byte %ld: %02x, expected %02x", at, at < 0 ? 0 : bytes[at],
                  at < 0 ? 0 : expected[static_cast<size_t>(at)]);
        }
    }
    EndCase();
}

// ---------------------------------------------------------------- QueryXfm

void PutText(std::vector<uint8_t>& record, size_t at, const char* text) {
    std::memcpy(record.data() + at, text, std::strlen(text) + 1);
}

void TestQuery() {
    const void* query = Entry("QueryXfm");
    for (uint8_t canary : {uint8_t{0xA5}, uint8_t{0x00}, uint8_t{0xFF}}) {
        char name[80];
        std::snprintf(name, sizeof name, "QueryXfm writes only its fields (canary %02x)", canary);
        BeginCase(name);
        // The host's record, with room on both sides to see stray writes.
        const size_t before = 64, recordBytes = 320;
        std::vector<uint8_t> memory(before + recordBytes + 64, canary);
        uint8_t* record = memory.data() + before;
        const CallReport r = Call(query, {Address(record)}, 12, "QueryXfm");
        Check((r.eax & 0xFFFF) == 0x0480, "returned %04x", r.eax & 0xFFFF);

        std::vector<uint8_t> expected(memory.size(), canary);
        uint8_t* e = expected.data() + before;
        const size_t copyrightLength = strnlen(reinterpret_cast<const char*>(record + 40), 80);
        bool printable = true;
        for (size_t k = 0; k < copyrightLength; ++k) printable = printable && record[40 + k] >= 0x20 && record[40 + k] < 0x7F;
        Check(copyrightLength >= 1 && copyrightLength <= 79 && printable,
              "copyright notice is not one line of 1 to 79 characters");
        std::memcpy(e + 40, record + 40, copyrightLength < 80 ? copyrightLength + 1 : 80);
        std::vector<uint8_t> rec(expected.begin() + before, expected.end());
        PutText(rec, 0, "Pluvexping");
        PutText(rec, 120, "Pluvex too hot WAV");
        const uint8_t values[] = {4, 0, 17, 0, 0, 0, 0, 0, 0, 0};  // 190: 16-bit 4; 192: 32-bit 17; 196: 32-bit 0
        std::memcpy(rec.data() + 190, values, sizeof values);
        rec[200] = 0;
        rec[248] = 0;
        std::memcpy(e, rec.data(), rec.size());
        const long at = FirstDifference(memory.data(), expected.data(), memory.size());
        Check(at < 0, "record byte %ld is %02x, expected %02x", at - static_cast<long>(before),
              at < 0 ? 0 : memory[static_cast<size_t>(at)], at < 0 ? 0 : expected[static_cast<size_t>(at)]);

        const std::vector<uint8_t> first = memory;
        Call(query, {Address(record)}, 0, "QueryXfm");
        Check(memory == first, "a second call wrote different bytes");
        EndCase();
    }
}

// ---------------------------------------------------------------- calling convention

void TestAbi() {
    for (uint32_t misalign : kMisalignments) {
        char name[96];
        std::snprintf(name, sizeof name, "entry points keep the stdcall contract with ESP %% 16 = %u", misalign);
        BeginCase(name);
        uint8_t canary[64];
        std::memset(canary, 0x5A, sizeof canary);
        const uint32_t p = Address(canary);
        for (uint32_t v : {uint32_t{0}, uint32_t{0xFFFFFFFF}, p}) {
            Check(Call(Entry("XfmInit"), {v}, misalign, "XfmInit").eax == 1, "XfmInit(%08x) did not return 1", v);
            Check(Call(Entry("XfmSetup"), {v, p, ~v}, misalign, "XfmSetup").eax == 1, "XfmSetup did not return 1");
            Check(Call(Entry("XfmDestroy"), {v}, misalign, "XfmDestroy").eax == 1, "XfmDestroy(%08x) did not return 1",
                  v);
        }
        for (uint8_t byte : canary) {
            if (!Check(byte == 0x5A, "XfmInit, XfmSetup or XfmDestroy wrote through an argument")) break;
        }
        std::vector<uint8_t> query(512, 0);
        Check((Call(Entry("QueryXfm"), {Address(query.data())}, misalign, "QueryXfm").eax & 0xFFFF) == 0x0480,
              "QueryXfm did not return 0480");

        // XfmDo over a selection with many rebuilt peaks: the arcs' double
        // arithmetic and the vector scan run with the host's alignment.
        const parity::Case dense = parity::Find("dense");
        Host host;
        host.selection = Bytes(parity::MakeInput(dense));
        ResetCaptures();
        ContextFields fields;
        fields.selStart = 3;
        fields.selEnd = fields.selStart + dense.n - 1;
        Check(RunXfmDo(fields, host, misalign) == 1, "XfmDo did not return 1");
        Check(host.written.size() == host.selection.size() && host.written != host.selection,
              "XfmDo wrote back %zu bytes, unchanged or of the wrong size", host.written.size());
        static std::vector<uint8_t> alignedResult;
        if (misalign == 0) alignedResult = host.written;
        Check(host.written == alignedResult, "the result depends on the stack's alignment");
        EndCase();
    }
}

// ---------------------------------------------------------------- XfmDo's frame

struct FrameCase {
    const char* name;
    ContextFields fields;
    uint32_t n;
    uint16_t readStatus;
    bool failAllocation;
    int32_t cancelBefore;
    uint32_t cancelAt;
    uint32_t result;
    const char* message;  // null: none
    const char* events;
};

void TestXfmDo() {
    auto mono = [](uint32_t selStart, uint32_t n) {
        ContextFields s;
        s.selStart = selStart;
        s.selEnd = selStart + n - 1;
        return s;
    };
    auto with = [](ContextFields s, auto change) {
        change(s);
        return s;
    };
    const char* const kAll = "alloc status read progress write finish free";
    const FrameCase cases[] = {
        {"quiet selection comes back unchanged", mono(1000, 4096), 4096, 0, false, 0, 0, 1, nullptr, kAll},
        {"8-bit data", with(mono(0, 64), [](ContextFields& s) { s.bitsPerSample = 8; }), 64, 0, false, 0, 0, 0,
         "Can only handle 16-bit data.", "message"},
        {"24-bit data", with(mono(0, 64), [](ContextFields& s) { s.bitsPerSample = 24; s.frameBytes = 3; }), 64, 0,
         false, 0, 0, 0, "Can only handle 16-bit data.", "message"},
        {"32-bit data", with(mono(0, 64), [](ContextFields& s) { s.bitsPerSample = 32; s.frameBytes = 4; }), 64, 0,
         false, 0, 0, 0, "Can only handle 16-bit data.", "message"},
        {"allocation fails", mono(0, 64), 64, 0, true, 0, 0, 0, "No memory.", "alloc message"},
        {"read fails with status 1", mono(5, 64), 64, 1, false, 0, 0, 0, "Can't read data.",
         "alloc status read message finish free"},
        {"read fails with status 8000", mono(5, 64), 64, 0x8000, false, 0, 0, 0, "Can't read data.",
         "alloc status read message finish free"},
        {"stereo is read, then refused",
         with(mono(10, 64), [](ContextFields& s) { s.channels = 2; s.frameBytes = 4; }), 64, 0, false, 0, 0, 0,
         "Not yet implemented for stereo data.", "alloc status read message finish free"},
        {"cancelled before the call", mono(0, 4096), 4096, 0, false, 1, 0, 1, nullptr,
         "alloc status read progress finish free"},
        {"cancelled from the progress service", mono(0, 4096), 4096, 0, false, 0, 48, 1, nullptr,
         "alloc status read progress finish free"},
        {"no optional services", with(mono(0, 4096), [](ContextFields& s) { s.optionalServices = false; }), 4096, 0,
         false, 0, 0, 1, nullptr, "alloc read write free"},
        {"no optional services, cancelled",
         with(mono(0, 4096), [](ContextFields& s) { s.optionalServices = false; }), 4096, 0, false, 1, 0, 1, nullptr,
         "alloc read free"},
        {"one sample", mono(7, 1), 1, 0, false, 0, 0, 1, nullptr, "alloc status read write finish free"},
        {"two samples", mono(7, 2), 2, 0, false, 0, 0, 1, nullptr, "alloc status read write finish free"},
        {"two samples, cancelled", mono(7, 2), 2, 0, false, 1, 0, 1, nullptr, "alloc status read finish free"},
        {"selection ends before it starts", with(mono(0, 1), [](ContextFields& s) { s.selStart = 9; s.selEnd = 8; }),
         0, 0, false, 0, 0, 0, "Selection ends before it starts.", "message"},
        {"mono frames wider than a sample", with(mono(0, 64), [](ContextFields& s) { s.frameBytes = 4; }), 64, 0,
         false, 0, 0, 0, "Can only handle 2-byte mono frames.", "message"},
        {"byte range past 32 bits", with(mono(0, 1), [](ContextFields& s) { s.selEnd = 0x7FFFFFFF; }), 0, 0, false,
         0, 0, 0, "Selection is too large.", "message"},
    };

    uint32_t misalign = 0;
    for (const FrameCase& c : cases) {
        BeginCase(c.name);
        ResetCaptures();
        g_failAllocation = c.failAllocation;
        Host host;
        host.selection = Bytes(Quiet(c.n * (c.fields.frameBytes / 2u)));
        host.readStatus = c.readStatus;
        host.cancelFlag = c.cancelBefore;
        host.cancelAt = c.cancelAt;
        const uint32_t result = RunXfmDo(c.fields, host, misalign);
        misalign = (misalign + 4) % 16;

        Check(result == c.result, "returned %u", result);
        Check(Joined(g_events) == c.events, "calls were \"%s\", expected \"%s\"", Joined(g_events).c_str(), c.events);
        if (c.message != nullptr) {
            if (Check(g_messages.size() == 1, "%zu message boxes", g_messages.size())) {
                const Message& m = g_messages[0];
                Check(m.text == c.message, "message \"%s\"", m.text.c_str());
                Check(m.caption == "Pluvexping", "caption \"%s\"", m.caption.c_str());
                Check(m.style == MB_ICONERROR, "style %#x", m.style);
                Check(m.owner == nullptr, "message box has an owner window");
            }
        } else {
            Check(g_messages.empty(), "unexpected message \"%s\"", g_messages.empty() ? "" : g_messages[0].text.c_str());
        }

        const uint32_t byteOffset = c.fields.frameBytes * c.fields.selStart;
        const uint32_t byteCount = c.fields.frameBytes * c.n;
        if (!g_events.empty() && g_events[0] == "alloc") {
            Check(g_allocFlags == GMEM_FIXED && g_allocBytes == byteCount, "GlobalAlloc(%#x, %lu), expected (0, %u)",
                  g_allocFlags, static_cast<unsigned long>(g_allocBytes), byteCount);
        }
        if (host.readBuffer != nullptr) {
            Check(host.readBuffer == g_allocated, "read into memory other than the allocated buffer");
            Check(host.readOffset == byteOffset && host.readCount == byteCount, "readData(%u, %u), expected (%u, %u)",
                  host.readOffset, host.readCount, byteOffset, byteCount);
        }
        if (host.writeBuffer != nullptr) {
            Check(host.writeBuffer == g_allocated, "wrote from memory other than the allocated buffer");
            Check(host.writeOffset == byteOffset && host.writeCount == byteCount,
                  "writeData(%u, %u), expected (%u, %u)", host.writeOffset, host.writeCount, byteOffset, byteCount);
            Check(host.written == host.selection, "a selection without clipped samples came back changed");
        }
        if (c.fields.optionalServices && host.statusNumber != -1) {
            Check(host.status == "Pluvexping Selection" && host.statusNumber == 0, "statusText(\"%s\", %d)",
                  host.status.c_str(), host.statusNumber);
        }
        if (c.cancelBefore != 0 && c.fields.optionalServices && c.n > 16)
            Check(host.positions == std::vector<uint32_t>{16}, "progress after a cancel: %zu calls",
                  host.positions.size());
        if (c.cancelAt != 0)
            Check(host.positions == (std::vector<uint32_t>{16, 32, 48}), "progress until the cancel: %zu calls",
                  host.positions.size());
        EndCase();
    }
}

// ---------------------------------------------------------------- parity with the native build

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out.clear();
    uint8_t chunk[1 << 16];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + got);
    std::fclose(f);
    return true;
}

void TestParity() {
    for (const parity::Case& c : parity::kCases) {
        char name[96];
        std::snprintf(name, sizeof name, "same result as the native build: %s (%u samples)", c.name, c.n);
        BeginCase(name);
        std::vector<uint8_t> expectedOut, expectedProgress;
        if (!Check(ReadWholeFile(std::string(c.name) + ".out", expectedOut) &&
                       ReadWholeFile(std::string(c.name) + ".progress", expectedProgress),
                   "native results %s.out / %s.progress missing", c.name, c.name)) {
            EndCase();
            continue;
        }
        ResetCaptures();
        Host host;
        host.selection = Bytes(parity::MakeInput(c));
        host.cancelAt = c.cancelAt;
        ContextFields fields;
        fields.selStart = 11;
        fields.selEnd = fields.selStart + c.n - 1;
        Check(RunXfmDo(fields, host, 4) == 1, "XfmDo did not return 1");

        std::vector<uint8_t> progress(host.positions.size() * 4);
        if (!progress.empty()) std::memcpy(progress.data(), host.positions.data(), progress.size());
        const long p = progress.size() == expectedProgress.size()
                           ? FirstDifference(progress.data(), expectedProgress.data(), progress.size())
                           : 0;
        Check(progress.size() == expectedProgress.size() && p < 0,
              "progress differs: %zu positions, native %zu, first difference at position %ld", progress.size() / 4,
              expectedProgress.size() / 4, p / 4);

        if (c.cancelAt != 0) {
            Check(host.writeBuffer == nullptr, "a cancelled pass was written back");
        } else if (Check(host.written.size() == expectedOut.size(), "wrote %zu bytes, native %zu",
                         host.written.size(), expectedOut.size())) {
            const long at = FirstDifference(host.written.data(), expectedOut.data(), expectedOut.size());
            int16_t got = 0, want = 0;
            if (at >= 0) {
                std::memcpy(&got, &host.written[static_cast<size_t>(at & ~1L)], 2);
                std::memcpy(&want, &expectedOut[static_cast<size_t>(at & ~1L)], 2);
            }
            Check(at < 0, "first different sample at index %ld: %d, native %d", at / 2, got, want);
            size_t rewritten = 0;
            for (size_t k = 0; k + 1 < expectedOut.size(); k += 2)
                rewritten += std::memcmp(&expectedOut[k], &host.selection[k], 2) != 0;
            std::printf("     %s: %zu samples rewritten\n", c.name, rewritten);
        }
        EndCase();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 2) {
        std::printf("usage: pluvex_wine_host exports|resource|query|abi|xfmdo|parity\n");
        return 2;
    }
    // Nothing may wait for a user: no critical-error or fault dialogs.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    g_dll = LoadLibraryA("Pluvex.xfm");
    if (g_dll == nullptr) {
        std::printf("cannot load Pluvex.xfm: error %lu\n", GetLastError());
        return 1;
    }
    if (!InstallHooks()) return 1;

    const std::string group = argv[1];
    if (group == "exports") {
        TestExports();
        if (g_dll != nullptr && !InstallHooks()) return 1;
    } else if (group == "resource") {
        TestResource();
    } else if (group == "query") {
        TestQuery();
    } else if (group == "abi") {
        TestAbi();
    } else if (group == "xfmdo") {
        TestXfmDo();
    } else if (group == "parity") {
        TestParity();
    } else {
        std::printf("unknown group %s\n", group.c_str());
        return 2;
    }
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
