#include "toolkit.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#ifdef PC_FONTS_FREETYPE
#include <imgui_freetype.h>
#endif

#include <algorithm>
#include <optional>
#include <cstdio>
#include <cstring>
#include <bitset>
#include <cmath>

#include "fonts.h"

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif
#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif

namespace ui {

namespace {

constexpr float kFontPixels = 17.0f;

// Next code point of a UTF-8 text; U+FFFD for a broken sequence.
char32_t nextCodePoint(const std::string& s, size_t& i) {
    const auto c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80) return c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (extra < 0) return 0xFFFD;
    char32_t cp = c & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) {
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    }
    return cp;
}

}  // namespace

// ---- widgets -----------------------------------------------------------------

// The window being drawn; outside a window's frame, the defaults.
const Window::DrawContext& drawContext() {
    static const Window::DrawContext none;
    const auto* c = ImGui::GetCurrentContext() ? static_cast<const Window::DrawContext*>(ImGui::GetIO().UserData)
                                               : nullptr;
    return c ? *c : none;
}

// Runs `fn` when the window being drawn has finished its frame; at once
// outside a frame.
void runAfterFrame(std::function<void()> fn) {
    auto* c = ImGui::GetCurrentContext() ? static_cast<Window::DrawContext*>(ImGui::GetIO().UserData) : nullptr;
    if (c) c->afterFrame.push_back(std::move(fn));
    else fn();
}

bool takeChangesOf(const std::vector<std::shared_ptr<Widget>>& items) {
    bool any = false;
    for (const auto& w : items)
        if (w && w->takeChanges()) any = true;
    return any;
}

void Widget::recordItemBox() {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    box_ = Box{a.x, a.y, b.x - a.x, b.y - a.y};
}

std::string Widget::imguiId(const std::string& visible) const {
    char id[32];
    std::snprintf(id, sizeof id, "##w%p", static_cast<const void*>(this));
    return visible + id;
}

void Label::draw(float width) {
    ImFont* bold = bold_ ? drawContext().bold : nullptr;
    if (bold) ImGui::PushFont(bold);
    if (wrap_) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::TextUnformatted(text_.c_str(), text_.c_str() + text_.size());
    if (wrap_) ImGui::PopTextWrapPos();
    if (bold) ImGui::PopFont();
    recordItemBox();
}

void Button::draw(float width) {
    const bool pressed = ImGui::Button(imguiId(label_).c_str(), ImVec2(width, 0));
    recordItemBox();
    if (pressed) tap();
}

void Entry::draw(float width) {
    if (readOnly_ && text_.empty()) {
        editing_ = false;
        box_ = Box{};
        return;
    }
    ImGui::SetNextItemWidth(width);
    ImGui::InputTextWithHint(imguiId("").c_str(), placeholder_.c_str(), &text_,
                             readOnly_ ? ImGuiInputTextFlags_ReadOnly : ImGuiInputTextFlags_None);
    editing_ = ImGui::IsItemActive();
    recordItemBox();
}

void Select::setSelected(const std::string& option) {
    if (std::find(options_.begin(), options_.end(), option) != options_.end()) assign(selected_, option);
}

int Select::selectedIndex() const {
    const auto it = std::find(options_.begin(), options_.end(), selected_);
    return it == options_.end() ? -1 : static_cast<int>(it - options_.begin());
}

void Select::setOptions(std::vector<std::string> options) {
    if (options == options_) return;
    const int at = selectedIndex();
    options_ = std::move(options);
    std::string next;
    if (at >= 0 && static_cast<size_t>(at) < options_.size()) next = options_[static_cast<size_t>(at)];
    else if (!options_.empty()) next = options_.front();
    selected_ = std::move(next);
    noteChange();
}

void Select::draw(float width) {
    ImGui::SetNextItemWidth(width);
    if (ImGui::BeginCombo(imguiId("").c_str(), selected_.c_str())) {
        if (!open_ && onOpen_) onOpen_();
        open_ = true;
        for (const auto& o : options_)
            if (ImGui::Selectable(o.c_str(), o == selected_)) selected_ = o;
        ImGui::EndCombo();
    } else {
        open_ = false;
    }
    recordItemBox();
}

void Check::draw(float width) {
    // The box, then the label wrapped in the room left; a click on either toggles.
    const float x0 = ImGui::GetCursorPosX();
    ImGui::BeginGroup();
    ImGui::Checkbox(imguiId("").c_str(), &checked_);
    ImGui::SameLine();
    ImGui::PushTextWrapPos(x0 + width);
    ImGui::TextUnformatted(label_.c_str(), label_.c_str() + label_.size());
    ImGui::PopTextWrapPos();
    if (ImGui::IsItemClicked()) checked_ = !checked_;
    ImGui::EndGroup();
    recordItemBox();
}

void PickList::draw(float width) {
    rowBoxes_.clear();
    if (rows_.empty()) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
        ImGui::TextDisabled("%s", emptyText_.c_str());
        ImGui::PopTextWrapPos();
        recordItemBox();
        return;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const size_t shown = std::min(rows_.size(), kRowsShown);
    const float height = static_cast<float>(shown) * ImGui::GetTextLineHeightWithSpacing() + 2 * style.WindowPadding.y;
    std::optional<size_t> picked;
    if (ImGui::BeginChild(imguiId("").c_str(), ImVec2(width, height), true)) {
        for (size_t i = 0; i < rows_.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(rows_[i].c_str(), false)) picked = i;
            const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
            rowBoxes_.push_back(Box{a.x, a.y, b.x - a.x, b.y - a.y});
            ImGui::PopID();
        }
    }
    ImGui::EndChild();
    recordItemBox();
    if (picked) pick(*picked);
}

void Slider::change(double v) {
    value_ = std::clamp(v, min_, max_);
    if (onChanged_) onChanged_(value_);
}

void Slider::draw(float width) {
    ImGui::SetNextItemWidth(width);
    int v = static_cast<int>(std::lround(value_));
    const bool moved = ImGui::SliderInt(imguiId("").c_str(), &v, static_cast<int>(min_), static_cast<int>(max_), "%d",
                                        ImGuiSliderFlags_AlwaysClamp);
    recordItemBox();
    if (moved && v != static_cast<int>(std::lround(value_))) change(v);
}

ImageView::~ImageView() {
    if (texture_) {
        GLuint t = texture_;
        glDeleteTextures(1, &t);
    }
}

void ImageView::draw(float width) {
    const ImVec2 origin = ImGui::GetCursorPos();
    const ImVec2 screen = ImGui::GetCursorScreenPos();
    const float height = std::max(1.0f, ImGui::GetContentRegionAvail().y);
    box_ = Box{screen.x, screen.y, width, height};
    pictureBox_ = Box{};
    if (onDoubleClick_ && ImGui::IsWindowHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) &&
        ImGui::IsMouseHoveringRect(screen, ImVec2(screen.x + width, screen.y + height)))
        runAfterFrame(onDoubleClick_);
    if (!pic_ || pic_->bounds.width() <= 0 || pic_->bounds.height() <= 0) return;
    const int64_t pw = pic_->bounds.width(), ph = pic_->bounds.height();
    if (uploaded_ != version_) {
        uploaded_ = version_;
        if (!upload()) {
            texW_ = texH_ = 0;
            return;
        }
    }
    if (texW_ == 0 || texH_ == 0) return;
    const float s = std::min(width / static_cast<float>(pw), height / static_cast<float>(ph));
    const float dw = static_cast<float>(pw) * s, dh = static_cast<float>(ph) * s;
    ImGui::SetCursorPos(ImVec2(origin.x + (width - dw) / 2, origin.y + (height - dh) / 2));
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture_)), ImVec2(dw, dh));
    const ImVec2 a = ImGui::GetItemRectMin();
    pictureBox_ = Box{a.x, a.y, dw, dh};
}

namespace {

// Nearest-neighbour copy of `src` at w x h (both at least 1).
pc_client::Picture shrunk(const pc_client::Picture& src, int64_t w, int64_t h) {
    pc_client::Picture out;
    out.bounds = pc_client::Rect{0, 0, w, h};
    out.stride = w * 4;
    out.pix.resize(static_cast<size_t>(w * h * 4));
    const int64_t sw = src.bounds.width(), sh = src.bounds.height();
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* row = src.pix.data() + (y * sh / h) * src.stride;
        uint8_t* o = out.pix.data() + y * out.stride;
        for (int64_t x = 0; x < w; ++x) std::memcpy(o + x * 4, row + (x * sw / w) * 4, 4);
    }
    return out;
}

}  // namespace

bool ImageView::upload() {
    if (maxTextureSide_ == 0) {
        GLint m = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &m);
        maxTextureSide_ = m > 0 ? m : 2048;
    }
    // A picture larger than the GPU takes is shown scaled down to fit.
    const pc_client::Picture* src = pic_.get();
    pc_client::Picture fitted;
    const int64_t pw = src->bounds.width(), ph = src->bounds.height();
    if (pw > maxTextureSide_ || ph > maxTextureSide_) {
        const double k = std::min(double(maxTextureSide_) / double(pw), double(maxTextureSide_) / double(ph));
        fitted = shrunk(*src, std::clamp<int64_t>(int64_t(double(pw) * k), 1, maxTextureSide_),
                        std::clamp<int64_t>(int64_t(double(ph) * k), 1, maxTextureSide_));
        src = &fitted;
    }
    const int64_t tw = src->bounds.width(), th = src->bounds.height();
    while (glGetError() != GL_NO_ERROR) {
    }
    if (!texture_) {
        GLuint t;
        glGenTextures(1, &t);
        texture_ = t;
        glBindTexture(GL_TEXTURE_2D, t);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glBindTexture(GL_TEXTURE_2D, texture_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(src->stride / 4));
    if (tw != texW_ || th != texH_) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(tw), static_cast<GLsizei>(th), 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, src->pix.data());
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(tw), static_cast<GLsizei>(th), GL_RGBA,
                        GL_UNSIGNED_BYTE, src->pix.data());
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (glGetError() != GL_NO_ERROR) return false;
    texW_ = tw;
    texH_ = th;
    return true;
}

void Separator::draw(float) {
    ImGui::Separator();
    recordItemBox();
}

void VBox::draw(float width) {
    ImGui::BeginGroup();
    for (auto& w : items_) w->draw(width);
    ImGui::EndGroup();
    recordItemBox();
}

void VBox::collectText(std::string& out) const {
    for (auto& w : items_) w->collectText(out);
}

void Grid::draw(float width) {
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    const float colW = (width - gap * static_cast<float>(columns_ - 1)) / static_cast<float>(columns_);
    const ImVec2 start = ImGui::GetCursorPos();
    ImGui::BeginGroup();
    float rowY = start.y;
    for (size_t i = 0; i < items_.size(); i += static_cast<size_t>(columns_)) {
        float bottom = rowY;
        for (int c = 0; c < columns_ && i + static_cast<size_t>(c) < items_.size(); ++c) {
            ImGui::SetCursorPos(ImVec2(start.x + static_cast<float>(c) * (colW + gap), rowY));
            ImGui::AlignTextToFramePadding();  // a label's text lines up with the field beside it
            items_[i + static_cast<size_t>(c)]->draw(colW);
            bottom = std::max(bottom, ImGui::GetCursorPosY());
        }
        rowY = bottom;
        ImGui::SetCursorPos(ImVec2(start.x, rowY));
    }
    ImGui::EndGroup();
    recordItemBox();
}

void Grid::collectText(std::string& out) const {
    for (auto& w : items_) w->collectText(out);
}

void Border::draw(float) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float pad = ImGui::GetStyle().WindowPadding.x;
    const float left = leftWidth_ * drawContext().scale;
    ImGui::BeginChild("##left", ImVec2(left, avail.y), false);
    left_->draw(left - pad);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("##center", ImVec2(0, avail.y), false, ImGuiWindowFlags_NoScrollbar);
    center_->draw(ImGui::GetContentRegionAvail().x);
    ImGui::EndChild();
}

void Border::collectText(std::string& out) const {
    left_->collectText(out);
    center_->collectText(out);
}

// ---- application and window ---------------------------------------------------

Application::Application() {
    if (!glfwInit()) {
        const char* why = nullptr;
        glfwGetError(&why);
        failure_ = why ? why : "glfwInit failed";
        return;
    }
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // nothing is persisted
    ImGui::StyleColorsLight();
    ok_ = true;
}

Application::~Application() {
    if (!ok_) return;
    ImGui::DestroyContext();
    glfwTerminate();
}

std::unique_ptr<Window> Application::newWindow(const std::string& title, int width, int height) {
    if (!ok_) return nullptr;
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    GLFWwindow* w = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
    if (!w) {
        const char* why = nullptr;
        glfwGetError(&why);
        failure_ = why ? why : "glfwCreateWindow failed";
        return nullptr;
    }
    glfwMakeContextCurrent(w);
    glfwSwapInterval(0);  // frames are drawn on demand, never paced by vsync
    float sx = 1, sy = 1;
    glfwGetWindowContentScale(w, &sx, &sy);
    std::unique_ptr<Window> win(new Window(*this, w, sx > 0 ? sx : 1));
    // The GLFW window points at its Window, where all its state lives. Our
    // callbacks first: ImGui's backend chains to them. Input draws a few
    // frames so ImGui settles hover and click states.
    glfwSetWindowUserPointer(w, win.get());
    static constexpr auto input = [](GLFWwindow* gw) {
        if (auto* self = static_cast<Window*>(glfwGetWindowUserPointer(gw))) self->framesWanted_ = 3;
    };
    glfwSetCursorPosCallback(w, [](GLFWwindow* gw, double, double) { input(gw); });
    glfwSetMouseButtonCallback(w, [](GLFWwindow* gw, int, int, int) { input(gw); });
    glfwSetScrollCallback(w, [](GLFWwindow* gw, double, double) { input(gw); });
    glfwSetKeyCallback(w, [](GLFWwindow* gw, int key, int, int action, int) {
        input(gw);
        auto* self = static_cast<Window*>(glfwGetWindowUserPointer(gw));
        if (!self || action != GLFW_PRESS) return;
        if (key == GLFW_KEY_F11) self->keysPressed_.push_back(Key::F11);
        if (key == GLFW_KEY_ESCAPE) self->keysPressed_.push_back(Key::Escape);
    });
    glfwSetCharCallback(w, [](GLFWwindow* gw, unsigned) { input(gw); });
    glfwSetWindowFocusCallback(w, [](GLFWwindow* gw, int) { input(gw); });
    glfwSetCursorEnterCallback(w, [](GLFWwindow* gw, int) { input(gw); });
    glfwSetWindowRefreshCallback(w, [](GLFWwindow* gw) { input(gw); });
    glfwSetFramebufferSizeCallback(w, [](GLFWwindow* gw, int, int) { input(gw); });
    glfwSetWindowCloseCallback(w, Window::onCloseRequest);
    ImGui_ImplGlfw_InitForOpenGL(w, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    ImGui::GetStyle().ScaleAllSizes(win->scale_);
    win->drawContext_.scale = win->scale_;
    ImGui::GetIO().UserData = &win->drawContext_;
    ui_.setWake([] { glfwPostEmptyEvent(); });
    return win;
}

struct Window::Fonts {
    std::unique_ptr<FontFile> regular, bold;
    FontFace regularFace, boldFace;
    std::bitset<0x10000> have;  // code points in the atlas (ImGui draws the BMP)
    ImVector<ImWchar> ranges;
    bool loaded = false;
};

namespace {

// The atlas would copy font data it does not own (tens of megabytes for a
// CJK collection, at every rebuild). It is handed our mapped files as its
// own instead, and told they are not before it would free them.
void disownFontData(ImFontAtlas* atlas) {
    for (auto& cfg : atlas->ConfigData) cfg.FontDataOwnedByAtlas = false;
}

ImFont* addFont(ImFontAtlas* atlas, const FontFile& file, int index, float px, const ImWchar* ranges,
                unsigned builderFlags = 0) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = true;  // no copy; see disownFontData
    cfg.FontNo = static_cast<unsigned>(index);
    cfg.FontBuilderFlags = builderFlags;
    return atlas->AddFontFromMemoryTTF(const_cast<void*>(file.data()), static_cast<int>(file.size()), px, &cfg,
                                       ranges);
}

}  // namespace

Window::Window(Application& app, GLFWwindow* w, float scale)
    : app_(app), win_(w), scale_(scale), fonts_(std::make_unique<Fonts>()) {
    const CjkFonts found = findCjkFonts();
    if (found.regular && (fonts_->regular = FontFile::open(found.regular->path))) fonts_->regularFace = *found.regular;
    if (found.bold && (fonts_->bold = FontFile::open(found.bold->path))) fonts_->boldFace = *found.bold;
}

Window::~Window() {
    if (ImGui::GetIO().UserData == &drawContext_) ImGui::GetIO().UserData = nullptr;
    disownFontData(ImGui::GetIO().Fonts);
    ImGui::GetIO().Fonts->Clear();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    glfwDestroyWindow(win_);
}

void Window::onCloseRequest(GLFWwindow* w) {
    auto* self = static_cast<Window*>(glfwGetWindowUserPointer(w));
    if (!self || self->closeCalled_) return;
    self->closeCalled_ = true;
    if (self->onClose_) self->onClose_();
}

namespace {

// The monitor holding the point (x, y) of the virtual screen; the primary
// one when none does.
GLFWmonitor* monitorAt(int x, int y) {
    int count = 0;
    GLFWmonitor** all = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
        int mx = 0, my = 0;
        glfwGetMonitorPos(all[i], &mx, &my);
        const GLFWvidmode* mode = glfwGetVideoMode(all[i]);
        if (mode && x >= mx && x < mx + mode->width && y >= my && y < my + mode->height) return all[i];
    }
    return glfwGetPrimaryMonitor();
}

}  // namespace

void Window::setFullScreen(bool on) {
    if (on == fullScreen_) return;
    if (on) {
        glfwGetWindowPos(win_, &restoreX_, &restoreY_);
        glfwGetWindowSize(win_, &restoreW_, &restoreH_);
        GLFWmonitor* mon = monitorAt(restoreX_ + restoreW_ / 2, restoreY_ + restoreH_ / 2);
        const GLFWvidmode* mode = mon ? glfwGetVideoMode(mon) : nullptr;
        if (!mode) return;
        // The monitor's current mode: no mode switch, the desktop stays as it is.
        glfwSetWindowMonitor(win_, mon, 0, 0, mode->width, mode->height, mode->refreshRate);
    } else {
        glfwSetWindowMonitor(win_, nullptr, restoreX_, restoreY_, restoreW_, restoreH_, GLFW_DONT_CARE);
    }
    fullScreen_ = on;
    framesWanted_ = std::max(framesWanted_, 3);
}

void Window::setIcon(const std::vector<IconImage>& images) {
    std::vector<GLFWimage> glfw;
    for (const auto& i : images) glfw.push_back(GLFWimage{i.width, i.height, const_cast<unsigned char*>(i.rgba)});
    glfwSetWindowIcon(win_, static_cast<int>(glfw.size()), glfw.data());
}

void Window::resize(float width, float height) {
    glfwSetWindowSize(win_, static_cast<int>(std::lround(width * scale_)), static_cast<int>(std::lround(height * scale_)));
    framesWanted_ = std::max(framesWanted_, 1);
}

void Window::screenPosition(int& x, int& y) const { glfwGetWindowPos(win_, &x, &y); }

float Window::contentWidth() const {
    int w = 0, h = 0;
    glfwGetWindowSize(win_, &w, &h);
    return static_cast<float>(w) / scale_;
}

// Makes sure the atlas holds every character the widgets may draw now,
// rebuilding it (between frames) when a new one has appeared.
void Window::ensureGlyphs() {
    std::string text;
    if (content_) content_->collectText(text);
    Fonts& f = *fonts_;
    bool missing = !f.loaded;
    for (size_t i = 0; i < text.size();) {
        const char32_t cp = nextCodePoint(text, i);
        if (cp < 0x10000 && !f.have[cp]) {
            f.have[cp] = true;
            missing = true;
        }
    }
    if (!missing) return;
    for (char32_t c = 0x20; c < 0x7F; ++c) f.have[c] = true;
    f.have[0xFFFD] = true;

    ImFontGlyphRangesBuilder b;
    for (char32_t c = 1; c < 0x10000; ++c)
        if (f.have[c]) b.AddChar(static_cast<ImWchar>(c));
    f.ranges.clear();
    b.BuildRanges(&f.ranges);

    ImGuiIO& io = ImGui::GetIO();
    disownFontData(io.Fonts);
    io.Fonts->Clear();
#ifdef PC_FONTS_FREETYPE
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    constexpr unsigned kSyntheticBold = ImGuiFreeTypeBuilderFlags_Bold;
#else
    constexpr unsigned kSyntheticBold = 0;  // the built-in builder cannot thicken a face
#endif
    const float px = std::round(kFontPixels * scale_);
    drawContext_.bold = nullptr;
    if (f.regular) {
        addFont(io.Fonts, *f.regular, f.regularFace.index, px, f.ranges.Data);
        drawContext_.bold = f.bold ? addFont(io.Fonts, *f.bold, f.boldFace.index, px, f.ranges.Data)
                           : addFont(io.Fonts, *f.regular, f.regularFace.index, px, f.ranges.Data,
                                     kSyntheticBold);
    } else {
        // No CJK font on this machine: draw what the built-in font can.
        ImFontConfig cfg;
        cfg.SizePixels = px;
        io.Fonts->AddFontDefault(&cfg);
    }
    io.Fonts->Build();
    if (f.loaded) ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    f.loaded = true;
}

void Window::frame() {
    ensureGlyphs();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    if (fullScreen_) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 255));
    }
    ImGui::Begin("##main", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    if (content_) content_->draw(ImGui::GetContentRegionAvail().x);
    ImGui::End();
    if (fullScreen_) {
        ImGui::PopStyleColor();
        ImGui::PopStyleVar();
    }
    ImGui::Render();
    int fw, fh;
    glfwGetFramebufferSize(win_, &fw, &fh);
    glViewport(0, 0, fw, fh);
    glClearColor(0.94f, 0.94f, 0.94f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(win_);
    for (auto& fn : std::exchange(drawContext_.afterFrame, {})) fn();
}

void Window::showAndRun() {
    glfwShowWindow(win_);
    framesWanted_ = 2;
    while (!glfwWindowShouldClose(win_)) {
        if (framesWanted_ > 0)
            glfwPollEvents();
        else
            glfwWaitEvents();
        app_.uiThread().runPending();
        for (Key k : std::exchange(keysPressed_, {}))
            if (onKey_) onKey_(k);
        if (content_ && content_->takeChanges()) framesWanted_ = std::max(framesWanted_, 1);
        if (glfwWindowShouldClose(win_)) break;
        if (framesWanted_ > 0) {
            frame();
            --framesWanted_;
        }
    }
    glfwHideWindow(win_);
}

}  // namespace ui
