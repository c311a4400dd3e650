#include "jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "ycbcr.h"

namespace pc_client {

using sharing::Error;
using sharing::FrameBytes;
using sharing::Result;

namespace {

// ITU-T T.81 Annex K.1 and K.2, natural order.
constexpr uint8_t kLumaBase[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
    81, 104, 113, 92, 49, 64, 78,  87,  103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChromaBase[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Annex K.3 to K.6: code counts per length 1..16, then the symbols.
constexpr uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDcVals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kAcLumaVals[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kAcChromaVals[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Marker segments before the scan: SOI, DQT, SOF0, DHT, SOS.
constexpr size_t kDqtSize = 2 + 132, kSofSize = 2 + 17, kDhtSize = 2 + 418, kSosSize = 2 + 12;
constexpr size_t kHeaderSize = 2 + kDqtSize + kSofSize + kDhtSize + kSosSize;

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void onFatal(j_common_ptr cinfo) {
    auto* em = reinterpret_cast<ErrorManager*>(cinfo->err);
    em->pub.format_message(cinfo, em->message);
    std::longjmp(em->jump, 1);
}

// A warning means the stream is damaged or cut; the frame is not used.
void onMessage(j_common_ptr cinfo, int level) {
    if (level < 0) onFatal(cinfo);
}

void installErrors(ErrorManager& em) {
    jpeg_std_error(&em.pub);
    em.pub.error_exit = onFatal;
    em.pub.emit_message = onMessage;
    em.message[0] = 0;
}

// Compressed bytes go into a growable buffer that the thread keeps.
struct VectorDest {
    jpeg_destination_mgr pub;
    std::vector<uint8_t>* buf;
    size_t used;
};

void destInit(j_compress_ptr c) {
    auto* d = reinterpret_cast<VectorDest*>(c->dest);
    if (d->buf->size() < 65536) d->buf->resize(65536);
    d->used = 0;
    d->pub.next_output_byte = d->buf->data();
    d->pub.free_in_buffer = d->buf->size();
}

boolean destEmpty(j_compress_ptr c) {
    auto* d = reinterpret_cast<VectorDest*>(c->dest);
    const size_t old = d->buf->size();
    d->buf->resize(old * 2);
    d->used = old;
    d->pub.next_output_byte = d->buf->data() + old;
    d->pub.free_in_buffer = d->buf->size() - old;
    return TRUE;
}

void destTerm(j_compress_ptr c) {
    auto* d = reinterpret_cast<VectorDest*>(c->dest);
    d->used = d->buf->size() - d->pub.free_in_buffer;
}

// Per-thread encoder state, kept between frames so no large buffer is
// allocated per picture.
struct Encoder {
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    VectorDest dest{};
    std::vector<uint8_t> out;                 // the library's stream
    std::vector<uint8_t> rows[2];             // two padded source rows
    std::vector<uint8_t> yStrip, cbStrip, crStrip;  // one MCU row of planes

    Encoder() {
        installErrors(err);
        cinfo.err = &err.pub;
        jpeg_create_compress(&cinfo);
        dest.pub.init_destination = destInit;
        dest.pub.empty_output_buffer = destEmpty;
        dest.pub.term_destination = destTerm;
        dest.buf = &out;
        cinfo.dest = &dest.pub;
    }
    ~Encoder() { jpeg_destroy_compress(&cinfo); }
};

Encoder& threadEncoder() {
    thread_local Encoder enc;
    return enc;
}

void put16(uint8_t*& p, size_t v) {
    *p++ = static_cast<uint8_t>(v >> 8);
    *p++ = static_cast<uint8_t>(v);
}

uint8_t* writeDht(uint8_t* p, uint8_t cls, const uint8_t* bits, const uint8_t* vals, size_t n) {
    *p++ = cls;
    std::memcpy(p, bits, 16);
    std::memcpy(p + 16, vals, n);
    return p + 16 + n;
}

// Writes the segments from SOI through SOS for a width x height picture.
void writeHeader(uint8_t* p, int64_t width, int64_t height, const std::array<std::array<uint8_t, 64>, 2>& q) {
    *p++ = 0xFF, *p++ = 0xD8;
    *p++ = 0xFF, *p++ = 0xDB;
    put16(p, 132);
    for (uint8_t t = 0; t < 2; ++t) {
        *p++ = t;
        for (int k = 0; k < 64; ++k) *p++ = q[t][kZigZag[k]];
    }
    *p++ = 0xFF, *p++ = 0xC0;
    put16(p, 17);
    *p++ = 8;
    put16(p, static_cast<size_t>(height));
    put16(p, static_cast<size_t>(width));
    *p++ = 3;
    const uint8_t comps[3][3] = {{1, 0x22, 0}, {2, 0x11, 1}, {3, 0x11, 1}};
    for (auto& c : comps) *p++ = c[0], *p++ = c[1], *p++ = c[2];
    *p++ = 0xFF, *p++ = 0xC4;
    put16(p, 418);
    p = writeDht(p, 0x00, kDcLumaBits, kDcVals, 12);
    p = writeDht(p, 0x10, kAcLumaBits, kAcLumaVals, 162);
    p = writeDht(p, 0x01, kDcChromaBits, kDcVals, 12);
    p = writeDht(p, 0x11, kAcChromaBits, kAcChromaVals, 162);
    *p++ = 0xFF, *p++ = 0xDA;
    put16(p, 12);
    *p++ = 3;
    *p++ = 1, *p++ = 0x00;
    *p++ = 2, *p++ = 0x11;
    *p++ = 3, *p++ = 0x11;
    *p++ = 0, *p++ = 63, *p++ = 0;
}

// Where the entropy-coded data begins in the library's stream: just past
// its SOS segment. 0 if the stream is not as expected.
size_t scanStart(const std::vector<uint8_t>& s, size_t used) {
    size_t i = 2;
    while (i + 4 <= used && s[i] == 0xFF) {
        const uint8_t m = s[i + 1];
        const size_t len = (size_t{s[i + 2]} << 8) | s[i + 3];
        i += 2 + len;
        if (m == 0xDA) return i <= used ? i : 0;
    }
    return 0;
}

// Everything that touches the library runs here, where a longjmp from its
// error handler passes no C++ object that needs destroying. The padded
// size (whole 16x16 MCUs) is what the library codes; every block in it
// holds real or edge-repeated pixels, so the scan is that of the true size
// with its edge MCUs filled by repetition.
bool compress(Encoder& e, const RowSource& src, int64_t pw, int64_t ph,
              const std::array<std::array<uint8_t, 64>, 2>& q) {
    jpeg_compress_struct* c = &e.cinfo;
    if (setjmp(e.err.jump)) {
        jpeg_abort_compress(c);
        return false;
    }
    c->image_width = static_cast<JDIMENSION>(pw);
    c->image_height = static_cast<JDIMENSION>(ph);
    c->input_components = 3;
    c->in_color_space = JCS_YCbCr;
    jpeg_set_defaults(c);
    jpeg_set_colorspace(c, JCS_YCbCr);
    c->write_JFIF_header = FALSE;
    c->write_Adobe_marker = FALSE;
    c->raw_data_in = TRUE;
    c->optimize_coding = FALSE;
    c->restart_interval = 0;
    c->restart_in_rows = 0;
    c->dct_method = JDCT_ISLOW;
    unsigned int tbl[64];
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 64; ++i) tbl[i] = q[t][i];
        jpeg_add_quant_table(c, t, tbl, 100, TRUE);
    }
    // Our own header carries the tables; the library writes only SOF and SOS.
    jpeg_suppress_tables(c, TRUE);
    jpeg_start_compress(c, FALSE);

    const int64_t w = src.width(), h = src.height();
    const PixelOrder order = src.order();
    uint8_t* yrows[16];
    uint8_t* cbrows[8];
    uint8_t* crrows[8];
    for (int i = 0; i < 16; ++i) yrows[i] = e.yStrip.data() + i * pw;
    for (int i = 0; i < 8; ++i) cbrows[i] = e.cbStrip.data() + i * (pw / 2), crrows[i] = e.crStrip.data() + i * (pw / 2);
    JSAMPARRAY planes[3] = {yrows, cbrows, crrows};

    const uint8_t* rowPtr[2];
    for (int64_t mcuY = 0; mcuY < ph; mcuY += 16) {
        for (int64_t pair = 0; pair < 8; ++pair) {
            for (int k = 0; k < 2; ++k) {
                const int64_t y = std::min(mcuY + 2 * pair + k, h - 1);
                uint8_t* scratch = e.rows[k].data();
                const uint8_t* r = src.row(y, scratch);
                if (w < pw) {
                    if (r != scratch) std::memcpy(scratch, r, static_cast<size_t>(w) * 4);
                    uint32_t last;
                    std::memcpy(&last, scratch + (w - 1) * 4, 4);
                    for (int64_t x = w; x < pw; ++x) std::memcpy(scratch + x * 4, &last, 4);
                    r = scratch;
                }
                rowPtr[k] = r;
            }
            convertRowPair(rowPtr[0], rowPtr[1], pw, order, yrows[2 * pair], yrows[2 * pair + 1], cbrows[pair],
                           crrows[pair]);
        }
        jpeg_write_raw_data(c, planes, 16);
    }
    jpeg_finish_compress(c);
    return true;
}

// Our header for a width x height picture, then the scan of the library's
// stream `lib` (its first `used` bytes).
Result<FrameBytes> assemble(const std::vector<uint8_t>& lib, size_t used, int64_t w, int64_t h,
                            const std::array<std::array<uint8_t, 64>, 2>& q) {
    const size_t scan = scanStart(lib, used);
    if (scan == 0) return Result<FrameBytes>::fail(Error("jpeg: unexpected library output"));
    const size_t tail = used - scan;  // entropy-coded data and EOI
    auto bytes = std::make_shared<std::vector<uint8_t>>(kHeaderSize + tail);
    writeHeader(bytes->data(), w, h, q);
    std::memcpy(bytes->data() + kHeaderSize, lib.data() + scan, tail);
    return bytes;
}

}  // namespace

std::array<std::array<uint8_t, 64>, 2> quantTables(int64_t quality) {
    if (quality < 1) quality = 1;
    if (quality > 100) quality = 100;
    const int64_t s = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    std::array<std::array<uint8_t, 64>, 2> q{};
    for (int i = 0; i < 64; ++i) {
        const int64_t bases[2] = {kLumaBase[i], kChromaBase[i]};
        for (int t = 0; t < 2; ++t) {
            int64_t v = (bases[t] * s + 50) / 100;
            q[t][i] = static_cast<uint8_t>(v < 1 ? 1 : v > 255 ? 255 : v);
        }
    }
    return q;
}

Result<FrameBytes> encodeJpeg(const RowSource& src, int64_t quality) {
    const int64_t w = src.width(), h = src.height();
    if (w <= 0 || h <= 0) return Result<FrameBytes>::fail(Error("jpeg: empty picture"));
    if (w >= kJpegSideLimit || h >= kJpegSideLimit)
        return Result<FrameBytes>::fail(Error("jpeg: picture too large (" + std::to_string(w) + "x" +
                                              std::to_string(h) + "), at most 65535 pixels per side"));
    const int64_t pw = (w + 15) / 16 * 16, ph = (h + 15) / 16 * 16;
    const auto q = quantTables(quality);

    Encoder& e = threadEncoder();
    for (auto& r : e.rows) r.resize(static_cast<size_t>(pw) * 4);
    e.yStrip.resize(static_cast<size_t>(pw) * 16);
    e.cbStrip.resize(static_cast<size_t>(pw / 2) * 8);
    e.crStrip.resize(static_cast<size_t>(pw / 2) * 8);
    if (!compress(e, src, pw, ph, q)) return Result<FrameBytes>::fail(Error(std::string("jpeg: ") + e.err.message));

    return assemble(e.out, e.dest.used, w, h, q);
}

// ---- BandEncoder ------------------------------------------------------------

namespace {

// Rows of `src` for the 16-row bands flagged in `bands`, stacked one band
// after another; rows past the picture's end repeat its last row, as the
// full encode's padding does.
class BandRows final : public RowSource {
public:
    BandRows(const RowSource& src, std::vector<int64_t> bands) : src_(src), bands_(std::move(bands)) {}
    int64_t width() const override { return src_.width(); }
    int64_t height() const override { return static_cast<int64_t>(bands_.size()) * 16; }
    PixelOrder order() const override { return src_.order(); }
    const uint8_t* row(int64_t y, uint8_t* scratch) const override {
        const int64_t sy = bands_[static_cast<size_t>(y / 16)] * 16 + y % 16;
        return src_.row(std::min(sy, src_.height() - 1), scratch);
    }

private:
    const RowSource& src_;
    std::vector<int64_t> bands_;
};

// ---- the scan, coded from kept coefficients ---------------------------------
//
// A scan without restart markers is one bit string, and its MCU rows are
// tied together only through the DC predictors: the bits of an MCU row
// depend on its own blocks and on the last DC of each component in the row
// before. So a row whose blocks and predictors are as they were codes to
// the very bits it had, wherever they now start: those bits are copied
// from the last scan (kept unstuffed, with where each row begins), and
// only the other rows are coded again. Byte stuffing and the final padding
// are applied to the whole string at the end, as the library does.

// Code and length per symbol of one Huffman table (T.81 Annex C).
struct HuffCodes {
    uint16_t code[256]{};
    uint8_t size[256]{};
    HuffCodes(const uint8_t bits[16], const uint8_t* vals) {
        unsigned next = 0;
        int k = 0;
        for (int len = 1; len <= 16; ++len, next <<= 1)
            for (int i = 0; i < bits[len - 1]; ++i, ++k, ++next) {
                code[vals[k]] = static_cast<uint16_t>(next);
                size[vals[k]] = static_cast<uint8_t>(len);
            }
    }
};

// A growing bit string, most significant bit first, without stuffing.
class BitString {
public:
    // Bits a copy may read past its last byte: the padding finishInto adds.
    static constexpr size_t kPad = 16;

    void clear() {
        n_ = 0;
        acc_ = 0;
        fill_ = 0;
    }
    // The low `n` (at most 32) bits of `v`.
    void put(uint32_t v, int n) {
        acc_ = (acc_ << n) | (v & ((uint64_t{1} << n) - 1));
        fill_ += n;
        if (fill_ < 8) return;
        room(8);
        while (fill_ >= 8) {
            fill_ -= 8;
            bytes_[n_++] = static_cast<uint8_t>(acc_ >> fill_);
        }
    }
    // Bits [from, to) of `src`, which has kPad readable bytes past the last
    // one those bits touch.
    void copy(const uint8_t* src, size_t from, size_t to) {
        if (from >= to) return;
        // Up to a byte boundary here, then whole bytes, then the rest.
        const size_t lead = std::min<size_t>(to - from, static_cast<size_t>((8 - fill_) % 8));
        putFrom(src, from, lead);
        from += lead;
        const size_t whole = (to - from) / 8;
        room(whole + 8);
        const int shift = static_cast<int>(from & 7);
        const uint8_t* p = src + (from >> 3);
        uint8_t* o = bytes_.data() + n_;
        if (shift == 0) {
            std::memcpy(o, p, whole);
        } else {
            for (size_t i = 0; i < whole; i += 8, p += 8, o += 8) {
                const uint64_t v = (load64(p) << shift) | (p[8] >> (8 - shift));
                store64(o, v);
            }
        }
        n_ += whole;
        from += whole * 8;
        putFrom(src, from, to - from);
    }
    size_t bits() const { return n_ * 8 + static_cast<size_t>(fill_); }
    // The string padded with 1-bits to a whole byte, followed by kPad zero
    // bytes, in `out`; the string itself is left as it was.
    void finishInto(std::vector<uint8_t>& out) const {
        out.assign(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(n_));
        if (fill_) out.push_back(static_cast<uint8_t>((acc_ << (8 - fill_)) | ((1u << (8 - fill_)) - 1)));
        out.insert(out.end(), kPad, 0);
    }

private:
    static uint64_t load64(const uint8_t* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return __builtin_bswap64(v);
    }
    static void store64(uint8_t* p, uint64_t v) {
        v = __builtin_bswap64(v);
        std::memcpy(p, &v, 8);
    }
    // Room for `more` bytes past the used ones.
    void room(size_t more) {
        if (bytes_.size() < n_ + more) bytes_.resize(std::max(bytes_.size() * 2, n_ + more + 4096));
    }
    // `count` bits starting at bit `from` of `src`.
    void putFrom(const uint8_t* src, size_t from, size_t count) {
        while (count > 0) {
            const int n = static_cast<int>(std::min<size_t>(count, 32));
            const uint64_t v = load64(src + (from >> 3)) << (from & 7);
            put(static_cast<uint32_t>(v >> (64 - n)), n);
            from += static_cast<size_t>(n);
            count -= static_cast<size_t>(n);
        }
    }

    std::vector<uint8_t> bytes_;
    size_t n_ = 0;  // bytes used
    uint64_t acc_ = 0;
    int fill_ = 0;  // bits in acc_ not yet in bytes_
};

// The DC predictors (last DC of Y, Cb, Cr) after a row.
using DcState = std::array<int, 3>;

// Codes one block as the library's baseline Huffman coder does; false if a
// value has no code (out of the 8-bit range).
bool codeBlock(BitString& s, const JCOEF* b, int& lastDc, const HuffCodes& dc, const HuffCodes& ac) {
    int v = b[0] - lastDc;
    lastDc = b[0];
    int bits = v < 0 ? v - 1 : v;
    int mag = v < 0 ? -v : v;
    int n = mag ? 32 - __builtin_clz(static_cast<unsigned>(mag)) : 0;
    if (n > 11 || !dc.size[n]) return false;
    s.put(dc.code[n], dc.size[n]);
    if (n) s.put(static_cast<uint32_t>(bits), n);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        v = b[kZigZag[k]];
        if (!v) {
            ++run;
            continue;
        }
        for (; run > 15; run -= 16) s.put(ac.code[0xF0], ac.size[0xF0]);
        bits = v < 0 ? v - 1 : v;
        mag = v < 0 ? -v : v;
        n = 32 - __builtin_clz(static_cast<unsigned>(mag));
        const int sym = (run << 4) + n;
        if (n > 10 || !ac.size[sym]) return false;
        s.put(ac.code[sym], ac.size[sym]);
        s.put(static_cast<uint32_t>(bits), n);
        run = 0;
    }
    if (run > 0) s.put(ac.code[0], ac.size[0]);
    return true;
}

}  // namespace

struct BandEncoder::Impl {
    jpeg_decompress_struct store{};  // the last picture's coefficients, padded size
    jpeg_decompress_struct part{};   // the changed bands' coefficients
    ErrorManager err{};
    std::vector<uint8_t> storeIn, partIn;    // complete streams the decoders read
    jvirt_barray_ptr* coefs = nullptr;       // store's arrays; null: nothing kept
    int64_t w = 0, h = 0, quality = 0;

    const HuffCodes dcLuma{kDcLumaBits, kDcVals}, acLuma{kAcLumaBits, kAcLumaVals};
    const HuffCodes dcChroma{kDcChromaBits, kDcVals}, acChroma{kAcChromaBits, kAcChromaVals};
    // The last scan coded from `coefs` (unstuffed, padded), where each MCU
    // row's bits begin (one more entry: the end), and the predictors after
    // each row; empty while no scan matches `coefs`.
    std::vector<uint8_t> scan, nextScan;
    std::vector<size_t> rowStart, nextRowStart;
    std::vector<DcState> rowEnd, nextRowEnd;
    BitString bits;

    Impl() {
        installErrors(err);
        store.err = part.err = &err.pub;
        jpeg_create_decompress(&store);
        jpeg_create_decompress(&part);
    }
    ~Impl() {
        jpeg_destroy_decompress(&part);
        jpeg_destroy_decompress(&store);
    }

    void forget() {
        if (coefs) jpeg_abort_decompress(&store);
        coefs = nullptr;
        scan.clear();
    }

    // `frame`'s scan under a header of the padded size: the coefficient
    // arrays then hold every block the scan codes, edge blocks included.
    static void padded(std::vector<uint8_t>& into, const std::vector<uint8_t>& frame, int64_t pw, int64_t ph,
                       const std::array<std::array<uint8_t, 64>, 2>& q) {
        into.resize(frame.size());
        writeHeader(into.data(), pw, ph, q);
        std::memcpy(into.data() + kHeaderSize, frame.data() + kHeaderSize, frame.size() - kHeaderSize);
    }

    JBLOCKARRAY blockRows(int c, JDIMENSION row) {
        const JDIMENSION v = static_cast<JDIMENSION>(store.comp_info[c].v_samp_factor);
        return (*store.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&store), coefs[c], row * v, v, FALSE);
    }

    // Codes MCU row `r` from the kept coefficients after predictors `dc`,
    // which it leaves as they are after the row.
    bool codeRow(JDIMENSION r, DcState& dc) {
        JBLOCKARRAY y = blockRows(0, r), cb = blockRows(1, r), cr = blockRows(2, r);
        const JDIMENSION mcus = store.comp_info[1].width_in_blocks;
        for (JDIMENSION m = 0; m < mcus; ++m) {
            const bool ok = codeBlock(bits, y[0][2 * m], dc[0], dcLuma, acLuma) &&
                            codeBlock(bits, y[0][2 * m + 1], dc[0], dcLuma, acLuma) &&
                            codeBlock(bits, y[1][2 * m], dc[0], dcLuma, acLuma) &&
                            codeBlock(bits, y[1][2 * m + 1], dc[0], dcLuma, acLuma) &&
                            codeBlock(bits, cb[0][m], dc[1], dcChroma, acChroma) &&
                            codeBlock(bits, cr[0][m], dc[2], dcChroma, acChroma);
            if (!ok) return false;
        }
        return true;
    }

    // The whole scan from the kept coefficients into `scan`: rows not in
    // `bands` whose predictors are as before are copied from the last scan.
    bool codeScan(const std::vector<int64_t>& bands) {
        const size_t rows = store.comp_info[0].height_in_blocks / 2;
        std::vector<bool> redo(rows, scan.empty());
        for (int64_t b : bands) redo[static_cast<size_t>(b)] = true;
        bits.clear();
        nextRowStart.assign(1, 0);
        nextRowEnd.resize(rows);
        DcState dc{0, 0, 0};
        size_t copyFrom = 0, copyTo = 0;  // old bits waiting to be copied
        for (size_t r = 0; r < rows; ++r) {
            if (!redo[r] && dc == (r ? rowEnd[r - 1] : DcState{0, 0, 0})) {
                if (copyFrom == copyTo) copyFrom = rowStart[r];
                copyTo = rowStart[r + 1];
                dc = rowEnd[r];
                nextRowStart.push_back(nextRowStart.back() + (rowStart[r + 1] - rowStart[r]));
            } else {
                bits.copy(scan.data(), copyFrom, copyTo);
                copyFrom = copyTo = 0;
                if (!codeRow(static_cast<JDIMENSION>(r), dc)) return false;
                nextRowStart.push_back(bits.bits());
            }
            nextRowEnd[r] = dc;
        }
        bits.copy(scan.data(), copyFrom, copyTo);
        bits.finishInto(nextScan);
        scan.swap(nextScan);
        rowStart.swap(nextRowStart);
        rowEnd.swap(nextRowEnd);
        return true;
    }

    // The library's part, where a longjmp passes no C++ object that needs
    // destroying: reads `storeIn` into the store when nothing is kept, and
    // `partIn` (the changed bands, stacked) into `part`, and copies their
    // blocks over the kept ones.
    bool readBands(const std::vector<int64_t>& bands) {
        if (setjmp(err.jump)) {
            jpeg_abort_decompress(&part);
            forget();
            return false;
        }
        if (!coefs) {
            jpeg_mem_src(&store, storeIn.data(), static_cast<unsigned long>(storeIn.size()));
            jpeg_read_header(&store, TRUE);
            coefs = jpeg_read_coefficients(&store);
            scan.clear();
        }
        jpeg_mem_src(&part, partIn.data(), static_cast<unsigned long>(partIn.size()));
        jpeg_read_header(&part, TRUE);
        jvirt_barray_ptr* fresh = jpeg_read_coefficients(&part);
        for (int c = 0; c < store.num_components; ++c) {
            const jpeg_component_info& ci = store.comp_info[c];
            const JDIMENSION v = static_cast<JDIMENSION>(ci.v_samp_factor);
            const size_t rowBytes = sizeof(JBLOCK) * ci.width_in_blocks;
            for (size_t i = 0; i < bands.size(); ++i) {
                JBLOCKARRAY from = (*part.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&part), fresh[c],
                                                                   static_cast<JDIMENSION>(i) * v, v, FALSE);
                JBLOCKARRAY to = (*store.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&store), coefs[c],
                                                                  static_cast<JDIMENSION>(bands[i]) * v, v, TRUE);
                for (JDIMENSION r = 0; r < v; ++r) std::memcpy(to[r], from[r], rowBytes);
            }
        }
        jpeg_abort_decompress(&part);
        return true;
    }

    // Our header, then `scan` stuffed, then EOI.
    FrameBytes frame(int64_t width, int64_t height, const std::array<std::array<uint8_t, 64>, 2>& q) const {
        const size_t n = scan.size() - BitString::kPad;
        auto out = std::make_shared<std::vector<uint8_t>>();
        out->reserve(kHeaderSize + n + n / 64 + 2);
        out->resize(kHeaderSize);
        writeHeader(out->data(), width, height, q);
        const uint8_t* p = scan.data();
        const uint8_t* end = p + n;
        while (p < end) {
            const auto* ff = static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<size_t>(end - p)));
            const uint8_t* stop = ff ? ff + 1 : end;
            out->insert(out->end(), p, stop);
            if (ff) out->push_back(0x00);
            p = stop;
        }
        out->push_back(0xFF);
        out->push_back(0xD9);
        return out;
    }
};

BandEncoder::BandEncoder() : impl_(std::make_unique<Impl>()) {}
BandEncoder::~BandEncoder() = default;

void BandEncoder::forget() { impl_->forget(); }

Result<FrameBytes> BandEncoder::encode(const RowSource& src, int64_t quality, const std::vector<bool>& changed,
                                       const FrameBytes& last) {
    Impl& m = *impl_;
    const int64_t w = src.width(), h = src.height();
    const int64_t pw = (w + 15) / 16 * 16, ph = (h + 15) / 16 * 16;
    std::vector<int64_t> bands;
    for (size_t b = 0; b < changed.size(); ++b)
        if (changed[b]) bands.push_back(static_cast<int64_t>(b));
    const bool fits = last && last->size() > kHeaderSize && static_cast<int64_t>(changed.size()) == ph / 16;
    if (!fits || bands.empty() || bands.size() * 2 > changed.size()) {
        // Most of the picture changed: a whole encode is cheaper.
        forget();
        return encodeJpeg(src, quality);
    }
    const auto q = quantTables(quality);
    if (m.coefs && (m.w != w || m.h != h || m.quality != quality)) forget();
    if (!m.coefs) Impl::padded(m.storeIn, *last, pw, ph, q);
    auto part = encodeJpeg(BandRows(src, bands), quality);
    if (!part.ok()) return part;
    Impl::padded(m.partIn, *part.value, pw, static_cast<int64_t>(bands.size()) * 16, q);
    if (!m.readBands(bands)) return Result<FrameBytes>::fail(Error(std::string("jpeg: ") + m.err.message));
    m.w = w, m.h = h, m.quality = quality;
    if (!m.codeScan(bands)) {
        m.forget();
        return encodeJpeg(src, quality);
    }
    return m.frame(w, h, q);
}

namespace {


// Stops a decode, with `text` as its failure, from inside the library.
[[noreturn]] void refuse(j_common_ptr cinfo, const char* text) {
    auto* em = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(em->message, sizeof em->message, "%s", text);
    std::longjmp(em->jump, 1);
}

// Called by the library as it works through the data: a stream that goes
// on past its one scan is refused before it costs another pass.
void watchProgress(j_common_ptr cinfo) {
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > 1) refuse(cinfo, "more than one scan");
}

struct Decoder {
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    jpeg_progress_mgr progress{};
    Decoder() {
        installErrors(err);
        cinfo.err = &err.pub;
        jpeg_create_decompress(&cinfo);
        progress.progress_monitor = watchProgress;
        cinfo.progress = &progress;
    }
    ~Decoder() { jpeg_destroy_decompress(&cinfo); }
};

// What a frame may hold: 8-bit baseline (or extended sequential) Huffman
// coding, grey or YCbCr, every component in the one scan. Anything else
// (progressive, arithmetic, 12-bit, CMYK, several scans) is refused before
// any picture is made; the text names why.
const char* unsupportedKind(j_decompress_ptr c) {
    if (c->progressive_mode) return "progressive JPEG is not supported";
    if (c->arith_code) return "arithmetic coding is not supported";
    if (c->data_precision != 8) return "only 8-bit samples are supported";
    if (c->num_components != 1 && c->num_components != 3) return "only grey or colour pictures are supported";
    if (c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK) return "CMYK is not supported";
    if (jpeg_has_multiple_scans(c)) return "more than one scan";
    return nullptr;
}

// Reads the header; false with err.message set when the stream is bad.
bool readHeader(Decoder& d, std::span<const uint8_t> data) {
    if (setjmp(d.err.jump)) {
        jpeg_abort_decompress(&d.cinfo);
        return false;
    }
    jpeg_mem_src(&d.cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&d.cinfo, TRUE);
    return true;
}

// The picture is made only once the library has accepted the stream, and
// left uncleared: every row is written by the decode.
bool decodeInto(Decoder& d, std::shared_ptr<Picture>& out) {
    if (setjmp(d.err.jump)) {
        jpeg_abort_decompress(&d.cinfo);
        out.reset();
        return false;
    }
    d.cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&d.cinfo);
    const int64_t w = d.cinfo.output_width, h = d.cinfo.output_height;
    out = std::make_shared<Picture>();
    out->bounds = Rect{0, 0, w, h};
    out->stride = w * 4;
    out->pix.resize(static_cast<size_t>(w * h * 4));
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        JSAMPROW row = out->pix.data() + static_cast<int64_t>(d.cinfo.output_scanline) * out->stride;
        jpeg_read_scanlines(&d.cinfo, &row, 1);
    }
    jpeg_finish_decompress(&d.cinfo);
    return true;
}

}  // namespace


Result<PicturePtr> decodeJpeg(std::span<const uint8_t> data) {
    using R = Result<PicturePtr>;
    if (data.empty()) return R::fail(Error("jpeg: empty data"));
    thread_local Decoder d;
    if (!readHeader(d, data)) return R::fail(Error(std::string("jpeg: ") + d.err.message));
    if (const char* why = unsupportedKind(&d.cinfo)) {
        jpeg_abort_decompress(&d.cinfo);
        return R::fail(Error(std::string("jpeg: ") + why));
    }
    const int64_t w = d.cinfo.image_width, h = d.cinfo.image_height;
    if (w * h > kMaxDecodePixels) {
        jpeg_abort_decompress(&d.cinfo);
        return R::fail(Error("jpeg: picture too large"));
    }
    if (w * h > kMaxPixelsPerByte * static_cast<int64_t>(data.size())) {
        jpeg_abort_decompress(&d.cinfo);
        return R::fail(Error("jpeg: picture too large for its data"));
    }
    std::shared_ptr<Picture> pic;
    if (!decodeInto(d, pic)) return R::fail(Error(std::string("jpeg: ") + d.err.message));
    return pic;
}

}  // namespace pc_client
