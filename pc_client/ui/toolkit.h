// The window toolkit: a small set of retained widgets (each object owns its
// state) drawn each frame with Dear ImGui over GLFW and OpenGL 3. The
// program's code builds and changes widgets; the ImGui frame only draws
// them and turns clicks and edits into their callbacks. Everything here
// belongs to the UI thread, except UiThread::post.
//
// Widgets can be made and driven without a display (the tests do); only
// Application and Window need GLFW and a GL context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/picture.h"
#include "ui_thread.h"

struct GLFWwindow;
struct ImFont;

namespace ui {

// Where a widget was drawn last, in window pixels (for tests and fitting).
struct Box {
    float x = 0, y = 0, w = 0, h = 0;
};

class Widget {
public:
    virtual ~Widget() = default;
    // Draws at ImGui's cursor, `width` pixels wide (inside a frame).
    virtual void draw(float width) = 0;
    // Appends every text the widget may draw (the font atlas must hold it).
    virtual void collectText(std::string& out) const { (void)out; }
    const Box& lastBox() const { return box_; }
    // Whether what this widget (or one inside it) shows changed since the
    // last call; the window draws a frame only then (or on input), so an
    // idle window costs nothing.
    virtual bool takeChanges() { return std::exchange(changed_, false); }

protected:
    void noteChange() { changed_ = true; }
    void assign(std::string& field, std::string value) {
        if (field != value) {
            field = std::move(value);
            noteChange();
        }
    }
    void recordItemBox();
    std::string imguiId(const std::string& visible) const;  // "text##<this widget>"
    Box box_;

private:
    bool changed_ = false;
};

// Asks every widget in `items` (each one: none is skipped, so all are
// cleared) whether it changed.
bool takeChangesOf(const std::vector<std::shared_ptr<Widget>>& items);
using WidgetPtr = std::shared_ptr<Widget>;

class Label final : public Widget {
public:
    explicit Label(std::string text, bool bold = false) : text_(std::move(text)), bold_(bold) {}
    void setText(std::string t) { assign(text_, std::move(t)); }
    const std::string& text() const { return text_; }
    void setWrapping(bool wrap) { wrap_ = wrap; }
    bool bold() const { return bold_; }
    void draw(float width) override;
    void collectText(std::string& out) const override { out += text_; }

private:
    std::string text_;
    bool bold_;
    bool wrap_ = false;
};

class Button final : public Widget {
public:
    explicit Button(std::string label) : label_(std::move(label)) {}
    void setLabel(std::string l) { assign(label_, std::move(l)); }
    const std::string& label() const { return label_; }
    void setOnTap(std::function<void()> fn) { onTap_ = std::move(fn); }
    void tap() {
        if (onTap_) onTap_();
    }
    void draw(float width) override;
    void collectText(std::string& out) const override { out += label_; }

private:
    std::string label_;
    std::function<void()> onTap_;
};

class Entry final : public Widget {
public:
    void setText(std::string t) { assign(text_, std::move(t)); }
    const std::string& text() const { return text_; }
    void setPlaceholder(std::string p) { assign(placeholder_, std::move(p)); }
    const std::string& placeholder() const { return placeholder_; }
    // True while it has the keyboard (as of its last drawing).
    bool editing() const { return editing_; }
    // Read-only: the text can be selected and copied, not changed; an
    // empty read-only entry takes no room at all.
    void setReadOnly(bool on) { readOnly_ = on; }
    void draw(float width) override;
    void collectText(std::string& out) const override { out += text_ + placeholder_; }

private:
    std::string text_, placeholder_;
    bool editing_ = false;
    bool readOnly_ = false;
};

class Select final : public Widget {
public:
    explicit Select(std::vector<std::string> options) : options_(std::move(options)) {}
    void setSelected(const std::string& option);
    const std::string& selected() const { return selected_; }  // empty when none
    // Where the selected option is among the options; -1 when none is.
    int selectedIndex() const;
    const std::vector<std::string>& options() const { return options_; }
    // New options; the selection stays where it was by position (the first
    // option when that is gone).
    void setOptions(std::vector<std::string> options);
    // Called as the list opens, before it shows (it may set new options).
    void setOnOpen(std::function<void()> fn) { onOpen_ = std::move(fn); }
    void draw(float width) override;
    void collectText(std::string& out) const override {
        for (auto& o : options_) out += o;
    }

private:
    std::vector<std::string> options_;
    std::string selected_;
    std::function<void()> onOpen_;
    bool open_ = false;
};

class Check final : public Widget {
public:
    explicit Check(std::string label) : label_(std::move(label)) {}
    void setChecked(bool c) {
        if (c != checked_) noteChange();
        checked_ = c;
    }
    bool checked() const { return checked_; }
    const std::string& label() const { return label_; }
    void draw(float width) override;
    void collectText(std::string& out) const override { out += label_; }

private:
    std::string label_;
    bool checked_ = false;
};

// A short list of rows, one picked by a click; a few rows show at once and
// the rest scroll. With no rows it shows its empty text, dimmed.
class PickList final : public Widget {
public:
    explicit PickList(std::string emptyText) : emptyText_(std::move(emptyText)) {}
    void setRows(std::vector<std::string> rows) {
        if (rows != rows_) noteChange();
        rows_ = std::move(rows);
    }
    const std::vector<std::string>& rows() const { return rows_; }
    const std::string& emptyText() const { return emptyText_; }
    void setOnPick(std::function<void(size_t row)> fn) { onPick_ = std::move(fn); }
    // What a click on row `row` does.
    void pick(size_t row) {
        if (row < rows_.size() && onPick_) onPick_(row);
    }
    // Where each row was drawn last, in window pixels.
    const std::vector<Box>& rowBoxes() const { return rowBoxes_; }
    void draw(float width) override;
    void collectText(std::string& out) const override {
        out += emptyText_;
        for (auto& r : rows_) out += r;
    }

    static constexpr size_t kRowsShown = 4;

private:
    std::string emptyText_;
    std::vector<std::string> rows_;
    std::function<void(size_t)> onPick_;
    std::vector<Box> rowBoxes_;
};

// A horizontal slider over the whole numbers from min to max.
class Slider final : public Widget {
public:
    Slider(double min, double max) : min_(min), max_(max), value_(min) {}
    // Setting the value by program calls no handler.
    void setValue(double v) {
        if (v != value_) noteChange();
        value_ = v;
    }
    double value() const { return value_; }
    double min() const { return min_; }
    double max() const { return max_; }
    void setOnChanged(std::function<void(double)> fn) { onChanged_ = std::move(fn); }
    // What a user's drag does: the new value, then the handler.
    void change(double v);
    void draw(float width) override;

private:
    double min_, max_, value_;
    std::function<void(double)> onChanged_;
};

// Shows a picture scaled to fit inside the view with its aspect kept,
// centred ("contain"). One GL texture, reallocated only on a size change.
class ImageView final : public Widget {
public:
    explicit ImageView(pc_client::PicturePtr pic) : pic_(std::move(pic)) {}
    ~ImageView() override;
    void setPicture(pc_client::PicturePtr pic) {
        pic_ = std::move(pic);
        ++version_;
        noteChange();
    }
    const pc_client::PicturePtr& picture() const { return pic_; }
    // Draws the view again at the next frame.
    void refresh() { noteChange(); }
    void draw(float width) override;  // fills the space left in the current region
    // Where the picture itself was drawn last (inside lastBox()).
    const Box& pictureBox() const { return pictureBox_; }
    // A double click anywhere on the view.
    void setOnDoubleClick(std::function<void()> fn) { onDoubleClick_ = std::move(fn); }
    void doubleClick() {
        if (onDoubleClick_) onDoubleClick_();
    }

    // The texture's side limit, once the view has drawn (0 before).
    int64_t maxTextureSide() const { return maxTextureSide_; }

private:
    // Puts the picture into the texture, scaled down to the GPU's limit
    // when larger; false (and nothing drawn) when the upload failed.
    bool upload();

    pc_client::PicturePtr pic_;
    std::function<void()> onDoubleClick_;
    uint64_t version_ = 1, uploaded_ = 0;
    unsigned texture_ = 0;
    int64_t texW_ = 0, texH_ = 0;  // what the texture holds; 0 when nothing
    int64_t maxTextureSide_ = 0;
    Box pictureBox_;
};

class Separator final : public Widget {
public:
    void draw(float width) override;
};

class VBox final : public Widget {
public:
    explicit VBox(std::vector<WidgetPtr> items) : items_(std::move(items)) {}
    void draw(float width) override;
    void collectText(std::string& out) const override;
    bool takeChanges() override {
        const bool own = Widget::takeChanges();
        return takeChangesOf(items_) || own;
    }

private:
    std::vector<WidgetPtr> items_;
};

class Grid final : public Widget {
public:
    Grid(int columns, std::vector<WidgetPtr> items) : columns_(columns), items_(std::move(items)) {}
    void draw(float width) override;
    void collectText(std::string& out) const override;
    bool takeChanges() override {
        const bool own = Widget::takeChanges();
        return takeChangesOf(items_) || own;
    }

private:
    int columns_;
    std::vector<WidgetPtr> items_;
};

// `left` at a fixed width and full height, `center` filling the rest.
class Border final : public Widget {
public:
    Border(WidgetPtr left, WidgetPtr center, float leftWidth) : left_(std::move(left)), center_(std::move(center)), leftWidth_(leftWidth) {}
    void draw(float width) override;
    bool takeChanges() override {
        const bool own = Widget::takeChanges();
        return takeChangesOf({left_, center_}) || own;
    }
    void collectText(std::string& out) const override;

private:
    WidgetPtr left_, center_;
    float leftWidth_;
};

class Window;

// The keys the program answers to itself (the widgets take the others).
enum class Key { F11, Escape };

// The application object: GLFW, the ImGui context and the UI thread's queue.
class Application {
public:
    Application();
    ~Application();
    bool ok() const { return ok_; }
    const std::string& failure() const { return failure_; }
    std::unique_ptr<Window> newWindow(const std::string& title, int width, int height);
    UiThread& uiThread() { return ui_; }

private:
    bool ok_ = false;
    std::string failure_;
    UiThread ui_;
};

// One top-level window. Sizes are in device-independent units (pixels
// divided by the monitor's content scale).
class Window {
public:
    ~Window();
    void resize(float width, float height);
    // The content area's size now.
    float contentWidth() const;
    void setContent(WidgetPtr content) { content_ = std::move(content); }
    // Called once, on the UI thread, when the window is being closed.
    void setOnClose(std::function<void()> fn) { onClose_ = std::move(fn); }
    // Where the content area's top-left corner is on the screen, in pixels.
    void screenPosition(int& x, int& y) const;
    // Shows the window and runs the event loop until it has closed.
    void showAndRun();
    float contentScale() const { return scale_; }

    // Full screen: the window covers the whole monitor it is on (the one
    // holding its centre), without a frame, at the monitor's own mode; the
    // content is drawn edge to edge on black. Off puts it back where it was,
    // at the size it had.
    void setFullScreen(bool on);
    bool fullScreen() const { return fullScreen_; }
    // The window's icon (title bar, task bar, window switcher): RGBA images
    // of a few sizes, the system picks the one it needs.
    struct IconImage {
        int width, height;
        const unsigned char* rgba;
    };
    void setIcon(const std::vector<IconImage>& images);
    // Called on the UI thread, between frames, for each press of a Key.
    void setOnKey(std::function<void(Key)> fn) { onKey_ = std::move(fn); }

private:
    friend class Application;
    Window(Application& app, ::GLFWwindow* w, float scale);
    void frame();
    void ensureGlyphs();
    static void onCloseRequest(::GLFWwindow* w);

    Application& app_;
    ::GLFWwindow* win_;
    float scale_;
    WidgetPtr content_;
    std::function<void()> onClose_;
    std::function<void(Key)> onKey_;
    std::vector<Key> keysPressed_;  // since the last turn of the event loop
    bool fullScreen_ = false;
    int restoreX_ = 0, restoreY_ = 0, restoreW_ = 0, restoreH_ = 0;  // the frame before full screen
    bool closeCalled_ = false;
    int framesWanted_ = 0;  // frames still to draw after input or a change
    struct Fonts;
    std::unique_ptr<Fonts> fonts_;
    // What its widgets need while they draw, found through ImGui's IO user
    // data (this window's, while it lives).
    struct DrawContext {
        ImFont* bold = nullptr;
        float scale = 1;  // pixels per device-independent unit
        // Handlers that change the window itself, run once the frame is drawn.
        std::vector<std::function<void()>> afterFrame;
    } drawContext_;
    friend const DrawContext& drawContext();
    friend void runAfterFrame(std::function<void()> fn);
};

}  // namespace ui
