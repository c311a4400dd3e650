// CJK fonts through fontconfig: Noto Sans CJK SC if installed, otherwise
// whatever fontconfig says covers simplified Chinese.
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fonts.h"

namespace ui {

namespace {

// The best match for `pattern` that covers zh-cn, if it is a real file.
std::optional<FontFace> match(const char* pattern) {
    FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>(pattern));
    if (!p) return std::nullopt;
    FcConfigSubstitute(nullptr, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult res;
    FcPattern* m = FcFontMatch(nullptr, p, &res);
    FcPatternDestroy(p);
    if (!m) return std::nullopt;
    std::optional<FontFace> out;
    FcChar8* file = nullptr;
    int index = 0;
    FcLangSet* langs = nullptr;
    if (FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch &&
        FcPatternGetLangSet(m, FC_LANG, 0, &langs) == FcResultMatch &&
        FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>("zh-cn")) != FcLangDifferentLang) {
        FcPatternGetInteger(m, FC_INDEX, 0, &index);
        out = FontFace{reinterpret_cast<const char*>(file), index};
    }
    FcPatternDestroy(m);
    return out;
}

}  // namespace

namespace {

class MappedFile final : public FontFile {
public:
    MappedFile(void* p, size_t n) : p_(p), n_(n) {}
    ~MappedFile() override { munmap(p_, n_); }
    const void* data() const override { return p_; }
    size_t size() const override { return n_; }

private:
    void* p_;
    size_t n_;
};

}  // namespace

std::unique_ptr<FontFile> FontFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* p = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    return std::make_unique<MappedFile>(p, static_cast<size_t>(st.st_size));
}

CjkFonts findCjkFonts() {
    CjkFonts f;
    if (!FcInit()) return f;
    f.regular = match("Noto Sans CJK SC:lang=zh-cn");
    if (!f.regular) f.regular = match(":lang=zh-cn");
    f.bold = match("Noto Sans CJK SC:lang=zh-cn:weight=bold");
    if (!f.bold) f.bold = match(":lang=zh-cn:weight=bold");
    // A "bold" match that is the regular file is no bold face.
    if (f.bold && f.regular && f.bold->path == f.regular->path && f.bold->index == f.regular->index) f.bold.reset();
    return f;
}

}  // namespace ui
