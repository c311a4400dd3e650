// CJK fonts on Windows: the first of the usual Chinese UI fonts that the
// system's font folder holds (found through the system, not a fixed path),
// with its bold face where there is one. Files are mapped read-only.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shlobj.h>

#include "fonts.h"

namespace ui {

namespace {

std::wstring fontsFolder() {
    PWSTR path = nullptr;
    std::wstring out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Fonts, 0, nullptr, &path))) out = path;
    if (path) CoTaskMemFree(path);
    return out;
}

std::string utf8(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring wide(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), w.data(), n);
    return w;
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
    HANDLE f = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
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
        out.regular = FontFace{utf8(reg), c.index};
        const std::wstring bold = dir + L"\\" + c.bold;
        if (c.bold[0] && exists(bold)) out.bold = FontFace{utf8(bold), c.index};
        break;
    }
    return out;
}

}  // namespace ui
