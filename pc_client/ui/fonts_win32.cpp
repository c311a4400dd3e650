// CJK fonts on Windows: the first of the usual Chinese UI fonts that the
// system's font folder holds, with its bold face where there is one; failing
// those, any installed font family that covers the simplified Chinese
// character set, as the system lists them, found in the system's font
// table (machine-wide or per-user). Files are mapped read-only.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fonts.h"
#include "core/utf8_win32.h"

namespace ui {

namespace {

std::wstring fontsFolder() {
    PWSTR path = nullptr;
    std::wstring out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Fonts, 0, nullptr, &path))) out = path;
    if (path) CoTaskMemFree(path);
    return out;
}

bool exists(const std::wstring& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

class MappedFile final : public FontFile {
public:
    MappedFile(HANDLE file, HANDLE mapping, const void* view, size_t n) : file_(file), mapping_(mapping), view_(view), n_(n) {}
    ~MappedFile() override {
        UnmapViewOfFile(view_);
        CloseHandle(mapping_);
        CloseHandle(file_);
    }
    const void* data() const override { return view_; }
    size_t size() const override { return n_; }

private:
    HANDLE file_, mapping_;
    const void* view_;
    size_t n_;
};

}  // namespace

std::unique_ptr<FontFile> FontFile::open(const std::string& path) {
    HANDLE f = CreateFileW(sharing::wideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f, &size) || size.QuadPart <= 0) {
        CloseHandle(f);
        return nullptr;
    }
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const void* v = m ? MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!v) {
        if (m) CloseHandle(m);
        CloseHandle(f);
        return nullptr;
    }
    return std::make_unique<MappedFile>(f, m, v, static_cast<size_t>(size.QuadPart));
}

namespace {

// Outline families that cover GB2312, as GDI lists them (vertical "@" forms
// left out).
std::vector<std::wstring> chineseFamilies() {
    std::vector<std::wstring> out;
    HDC dc = GetDC(nullptr);
    if (!dc) return out;
    LOGFONTW want{};
    want.lfCharSet = GB2312_CHARSET;
    EnumFontFamiliesExW(
        dc, &want,
        [](const LOGFONTW* lf, const TEXTMETRICW*, DWORD type, LPARAM p) -> int {
            auto& names = *reinterpret_cast<std::vector<std::wstring>*>(p);
            const std::wstring name = lf->lfFaceName;
            if (!(type & RASTER_FONTTYPE) && !name.empty() && name[0] != L'@' &&
                std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
            return 1;
        },
        reinterpret_cast<LPARAM>(&out), 0);
    ReleaseDC(nullptr, dc);
    return out;
}

struct TableEntry {
    std::vector<std::wstring> families;
    std::wstring path;
};

// The system's font table, machine-wide then per-user: "Family A & Family B
// (TrueType)" names a file in the font folder or by its full path.
std::vector<TableEntry> fontTable(const std::wstring& dir) {
    std::vector<TableEntry> out;
    const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY k;
        if (RegOpenKeyExW(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS) continue;
        for (DWORD i = 0;; ++i) {
            wchar_t name[512];
            wchar_t file[MAX_PATH];
            DWORD nameLen = 512, fileSize = sizeof file - sizeof(wchar_t), type = 0;
            const LSTATUS rc =
                RegEnumValueW(k, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(file), &fileSize);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
            file[fileSize / sizeof(wchar_t)] = L'\0';
            TableEntry e;
            e.path = file;
            if (e.path.find(L'\\') == std::wstring::npos) e.path = dir + L"\\" + e.path;
            std::wstring faces = name;
            if (const size_t paren = faces.rfind(L" ("); paren != std::wstring::npos) faces.resize(paren);
            for (size_t at = 0;;) {
                const size_t amp = faces.find(L" & ", at);
                e.families.push_back(faces.substr(at, amp == std::wstring::npos ? amp : amp - at));
                if (amp == std::wstring::npos) break;
                at = amp + 3;
            }
            out.push_back(std::move(e));
        }
        RegCloseKey(k);
    }
    return out;
}

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The face number of `family` in the collection at `path`: the member whose
// table directory is the one GDI reads for that family. `guess` when the
// file is no collection or GDI cannot tell.
int faceIndex(const std::wstring& family, const std::string& path, int guess) {
    const auto file = FontFile::open(path);
    if (!file || file->size() < 12) return guess;
    const auto* b = static_cast<const uint8_t*>(file->data());
    if (std::memcmp(b, "ttcf", 4) != 0) return 0;
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return guess;
    LOGFONTW lf{};
    lf.lfHeight = -16;
    lf.lfCharSet = DEFAULT_CHARSET;
    family.copy(lf.lfFaceName, LF_FACESIZE - 1);
    HFONT font = CreateFontIndirectW(&lf);
    HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
    uint8_t dirBytes[12 + 16 * 8];
    const DWORD got = font ? GetFontData(dc, 0, 0, dirBytes, sizeof dirBytes) : GDI_ERROR;
    if (old) SelectObject(dc, old);
    if (font) DeleteObject(font);
    DeleteDC(dc);
    if (got == GDI_ERROR || got < 12) return guess;
    const uint32_t members = be32(b + 8);
    for (uint32_t i = 0; i < members && 12 + 4 * (i + 1) <= file->size(); ++i) {
        const uint32_t at = be32(b + 12 + 4 * i);
        if (at <= file->size() && file->size() - at >= got && std::memcmp(b + at, dirBytes, got) == 0)
            return static_cast<int>(i);
    }
    return guess;
}

// The first Chinese family, simplified-Chinese ones first, that the font
// table lists with a file that exists.
std::optional<FontFace> fromFontTable(std::vector<std::wstring> families, const std::wstring& dir) {
    std::stable_partition(families.begin(), families.end(),
                          [](const std::wstring& f) { return f.find(L" SC") != std::wstring::npos; });
    const auto table = fontTable(dir);
    for (const auto& family : families)
        for (const auto& e : table) {
            const auto at = std::find(e.families.begin(), e.families.end(), family);
            if (at == e.families.end() || !exists(e.path)) continue;
            const std::string path = sharing::utf8FromWide(e.path);
            return FontFace{path, faceIndex(family, path, static_cast<int>(at - e.families.begin()))};
        }
    return std::nullopt;
}

}  // namespace

CjkFonts findCjkFonts() {
    CjkFonts out;
    const std::wstring dir = fontsFolder();
    if (dir.empty()) return out;
    // Regular file, face index, bold file (empty: none).
    struct Candidate {
        const wchar_t* regular;
        int index;
        const wchar_t* bold;
    };
    const Candidate candidates[] = {
        {L"msyh.ttc", 0, L"msyhbd.ttc"},  {L"msyh.ttf", 0, L"msyhbd.ttf"}, {L"simhei.ttf", 0, L""},
        {L"Deng.ttf", 0, L"Dengb.ttf"},   {L"simsun.ttc", 0, L""},         {L"NotoSansSC-VF.ttf", 0, L""},
        {L"NotoSansCJK-Regular.ttc", 2, L"NotoSansCJK-Bold.ttc"},
    };
    for (const auto& c : candidates) {
        const std::wstring reg = dir + L"\\" + c.regular;
        if (!exists(reg)) continue;
        out.regular = FontFace{sharing::utf8FromWide(reg), c.index};
        const std::wstring bold = dir + L"\\" + c.bold;
        if (c.bold[0] && exists(bold)) out.bold = FontFace{sharing::utf8FromWide(bold), c.index};
        return out;
    }
    out.regular = fromFontTable(chineseFamilies(), dir);
    return out;
}

}  // namespace ui
