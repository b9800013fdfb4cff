#include "app/gallery/jpeg_decoder.h"

#include "app/gallery/jpeg_segments.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <vector>

// Error handling follows libjpeg's own way: its error handler jumps back (longjmp) to the call
// into libjpeg that failed.  Between that call's setjmp and libjpeg's jump only C frames and the
// progress monitor below are left, none with objects to destroy; what a jump must not lose lives
// in State, never in a local of the function that set the jump.

namespace picgallery {
namespace {

constexpr const char* kDamaged = kDamagedReason;
// libjpeg's tables, state and the buffers that do not grow with the picture: some tens of KiB.
constexpr std::size_t kFixedMemory = 256 * 1024;
// Each component's row buffers (the rows of a block row and those around it, before and after
// upsampling), per pixel of the output's width: well above what libjpeg takes.
constexpr std::size_t kRowMemoryPerPixel = 128;
// Rows asked of libjpeg at once: at most its recommended height of the output buffer.
constexpr int kRowsAtOnce = 4;

std::string megapixels(std::int64_t pixels) {
  return std::to_string(pixels / 1'000'000);
}

} // namespace

struct JpegDecode::State {
  // libjpeg's error manager, first, so that the pointer libjpeg passes around is this one's.
  struct Errors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
  };

  State() {
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = &leave;
    errors.pub.output_message = &silence;
    errors.pub.emit_message = &warned;
    progress.progress_monitor = &monitor;
    cinfo.client_data = this;
  }
  ~State() { jpeg_destroy_decompress(&cinfo); } // safe at any stage, even before creation
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  [[noreturn]] static void leave(j_common_ptr common) {
    std::longjmp(reinterpret_cast<Errors*>(common->err)->jump, 1);
  }
  static void silence(j_common_ptr) {}

  // libjpeg goes on after a warning, filling in what is missing; a picture whose data ends early
  // or breaks off in a scan is not whole, and is refused (other warnings, such as stray bytes
  // before a marker that many cameras write, leave the picture whole).
  static void warned(j_common_ptr common, int level) {
    if (level >= 0) {
      return; // a trace message
    }
    State& self = *static_cast<State*>(common->client_data);
    switch (common->err->msg_code) {
    case JWRN_JPEG_EOF:
      self.refused = kCutShortReason;
      leave(common);
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
      self.refused = kDamaged;
      leave(common);
    default:
      return;
    }
  }

  // Called by libjpeg before each iMCU row of a scan it reads while it absorbs the scans of a
  // picture of many (in jpeg_start_decompress), and at each call to jpeg_read_scanlines.
  static void monitor(j_common_ptr common) {
    auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    State& self = *static_cast<State*>(cinfo->client_data);
    if (cinfo->input_scan_number > kMaxJpegScans) {
      self.refused = "more than " + std::to_string(kMaxJpegScans) + " scans";
      leave(common);
    }
    if (self.absorbing) {
      // The blocks of the iMCU row the scan reads next: an MCU row of an interleaved scan, as
      // many block rows as its vertical sampling of a scan of one component.
      std::int64_t blocks = std::int64_t{cinfo->MCUs_per_row} * std::max(0, cinfo->blocks_in_MCU);
      if (cinfo->comps_in_scan == 1 && cinfo->cur_comp_info[0] != nullptr) {
        blocks *= cinfo->cur_comp_info[0]->v_samp_factor;
      }
      self.addWork(blocks, common);
    }
  }

  void addWork(std::int64_t blocks, j_common_ptr common) {
    work += blocks;
    if (work > kMaxJpegWork) {
      refused = "too much work to decode";
      leave(common);
    }
  }

  // Reads the header and checks it; false (refused set) when it cannot be read or claims more
  // than the bounds.
  bool start(std::string_view jpeg) {
    if (setjmp(errors.jump) != 0) {
      if (refused.empty()) {
        refused = kDamaged;
      }
      return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.client_data = this;
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()),
                 static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    header = JpegHeader{static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height),
                        cinfo.num_components, cinfo.progressive_mode != FALSE};
    const JpegHeader& h = *header;
    if (h.width <= 0 || h.height <= 0) {
      refused = kDamaged;
    } else if (h.components > kMaxJpegComponents) {
      refused = std::to_string(h.components) + " colour components, more than " +
                std::to_string(kMaxJpegComponents);
    } else if (std::max(h.width, h.height) > kMaxJpegSide) {
      refused = "wider or taller than " + std::to_string(kMaxJpegSide) + " pixels";
    } else if (std::int64_t{h.width} * h.height > kMaxJpegPixels) {
      refused = "more than " + megapixels(kMaxJpegPixels) + " megapixels";
    } else if (h.components != 1 && h.components != 3) {
      refused = h.components == 4 ? "CMYK colours" : "colours of 2 components";
    } else {
      jpeg_calc_output_dimensions(&cinfo);
    }
    return refused.empty();
  }

  bool scale(int eighths) {
    if (setjmp(errors.jump) != 0) {
      refused = kDamaged;
      return false;
    }
    cinfo.scale_num = static_cast<unsigned>(eighths);
    cinfo.scale_denom = 8;
    jpeg_calc_output_dimensions(&cinfo);
    return true;
  }

  // Blocks of the whole picture, all components; and whether libjpeg holds the coefficients of
  // all of them at once (a picture of more than one scan).
  std::int64_t blocks(bool wholeBuffer) const {
    int maxH = 1;
    int maxV = 1;
    for (int c = 0; c < cinfo.num_components; ++c) {
      maxH = std::max(maxH, cinfo.comp_info[c].h_samp_factor);
      maxV = std::max(maxV, cinfo.comp_info[c].v_samp_factor);
    }
    const auto up = [](std::int64_t n, std::int64_t unit) { return (n + unit - 1) / unit * unit; };
    std::int64_t total = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
      const std::int64_t h = cinfo.comp_info[c].h_samp_factor;
      const std::int64_t v = cinfo.comp_info[c].v_samp_factor;
      const std::int64_t across = (std::int64_t{cinfo.image_width} * h + maxH * 8 - 1) / (maxH * 8);
      const std::int64_t down = (std::int64_t{cinfo.image_height} * v + maxV * 8 - 1) / (maxV * 8);
      // The whole buffer is padded to whole MCUs.
      total += wholeBuffer ? up(across, h) * up(down, v) : across * down;
    }
    return total;
  }

  bool wholeBuffer() const {
    return cinfo.progressive_mode != FALSE || cinfo.comps_in_scan < cinfo.num_components;
  }

  std::size_t memory() const {
    std::size_t bytes = kFixedMemory + std::size_t{cinfo.output_width + 16} *
                                           static_cast<std::size_t>(cinfo.num_components) *
                                           kRowMemoryPerPixel;
    if (wholeBuffer()) {
      const auto whole = static_cast<std::size_t>(blocks(true));
      // The blocks, and a pointer to each of their rows.
      bytes += whole * sizeof(JBLOCK) +
               std::size_t{cinfo.image_height} * static_cast<std::size_t>(cinfo.num_components);
    }
    return bytes;
  }

  bool run(RowSink& sink, std::size_t limit) {
    if (setjmp(errors.jump) != 0) {
      if (refused.empty()) {
        const int code = errors.pub.msg_code;
        refused = code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY
                      ? "needs more memory to decode than it may have"
                      : kDamaged;
      }
      return false;
    }
    cinfo.out_color_space = JCS_EXT_RGB;
    cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::size_t>(limit, 0x7FFFFFFFL));
    cinfo.progress = &progress;
    absorbing = true;
    jpeg_start_decompress(&cinfo);
    absorbing = false;
    rowBytes = std::size_t{cinfo.output_width} * static_cast<std::size_t>(cinfo.output_components);
    rowsAtOnce = std::clamp(cinfo.rec_outbuf_height, 1, kRowsAtOnce);
    rows.resize(rowBytes * static_cast<std::size_t>(rowsAtOnce));
    for (int i = 0; i < rowsAtOnce; ++i) {
      rowPointers[i] = rows.data() + rowBytes * static_cast<std::size_t>(i);
    }
    // The output pass makes every block once, a share of them with every row.
    outputBlocks = blocks(false);
    while (cinfo.output_scanline < cinfo.output_height) {
      const JDIMENSION before = cinfo.output_scanline;
      got = jpeg_read_scanlines(&cinfo, rowPointers, static_cast<JDIMENSION>(rowsAtOnce));
      for (JDIMENSION i = 0; i < got; ++i) {
        sink.Row(rowPointers[i]);
      }
      addWork(outputBlocks * cinfo.output_scanline / cinfo.output_height -
                  outputBlocks * before / cinfo.output_height,
              reinterpret_cast<j_common_ptr>(&cinfo));
      if (got == 0) { // the source never suspends; no row means libjpeg has no more
        refused = kDamaged;
        return false;
      }
    }
    // Up to the end-of-image marker: a picture whose last bytes are missing is cut short, even
    // when its rows were all there.
    jpeg_finish_decompress(&cinfo);
    return true;
  }

  jpeg_decompress_struct cinfo{};
  Errors errors{};
  jpeg_progress_mgr progress{};
  std::optional<JpegHeader> header;
  std::string refused;
  bool absorbing = false; // jpeg_start_decompress is reading the scans
  std::int64_t work = 0;  // blocks decoded so far
  // The output pass's rows, kept here so that a jump out of libjpeg loses nothing.
  std::vector<unsigned char> rows;
  JSAMPROW rowPointers[kRowsAtOnce] = {};
  std::size_t rowBytes = 0;
  int rowsAtOnce = 1;
  std::int64_t outputBlocks = 0;
  JDIMENSION got = 0;
};

JpegHeaderRead ReadJpegHeader(std::string_view jpeg) {
  JpegDecode::State state;
  state.start(jpeg);
  return {state.header, state.header ? state.refused : std::string()};
}

JpegDecode::JpegDecode(std::string_view jpeg) : state_(std::make_unique<State>()) {
  state_->start(jpeg);
}

JpegDecode::~JpegDecode() = default;

const std::string& JpegDecode::Refused() const {
  return state_->refused;
}

const JpegHeader& JpegDecode::Header() const {
  static const JpegHeader none;
  return state_->header ? *state_->header : none;
}

void JpegDecode::ScaleTo(int atLeast) {
  if (!state_->refused.empty()) {
    return;
  }
  const std::int64_t longer = std::max(Header().width, Header().height);
  int eighths = 8;
  for (int n = 1; n < 8; ++n) {
    if ((longer * n + 7) / 8 >= atLeast) {
      eighths = n;
      break;
    }
  }
  state_->scale(eighths);
}

int JpegDecode::Width() const {
  return static_cast<int>(state_->cinfo.output_width);
}

int JpegDecode::Height() const {
  return static_cast<int>(state_->cinfo.output_height);
}

std::size_t JpegDecode::Memory() const {
  return state_->memory();
}

bool JpegDecode::Run(RowSink& sink, std::size_t memory) {
  return state_->refused.empty() && state_->run(sink, memory);
}

} // namespace picgallery
