// ScreenCapture over a compositor session's screen-cast streams, read with libpipewire.
//
// libpipewire rather than GStreamer's pipewiresrc: the pointer travels as SPA_META_Cursor
// metadata (position, hotspot, bitmap), which pipewiresrc does not pass on.
#include "capture/wayland/screen_capture_pipewire.h"

#include "capture/pointer_shape.h"
#include "core/base/log.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

namespace ondix::capture {

namespace {

using PwClock = std::chrono::steady_clock;

spdlog::logger& pipewire_capture_log() { return ondix::log::get("ondix_capture::pipewire"); }

constexpr std::uint64_t kPwEndlessWaitMs = 4294967295u;
// The largest pointer picture the stream's metadata is sized for. The producer's own size must
// fall inside the range offered, or the metadata is dropped from the negotiation: mutter 43
// asks for room for 384x384.
constexpr std::uint32_t kCursorMetaSide = 512;
constexpr std::size_t cursor_meta_size(std::uint32_t side) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::size_t{side} * side * 4;
}

void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The newest picture: a buffer of the stream, kept out of its queue (the producer does not
// write into it) until a newer picture comes or the stream lets its buffers go. Its pixels are
// copied once, straight into each frame handed out, as the X11 road copies its shared image.
struct HeldPicture {
  pw_buffer* buffer = nullptr;
  const std::uint8_t* pixels = nullptr;  // the first row
  std::size_t stride = 0;
  std::uint32_t width = 0, height = 0;
  spa_video_format format = SPA_VIDEO_FORMAT_UNKNOWN;
};

// What the PipeWire thread hands to the capture's thread, under `mutex`.
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool new_image = false;
  bool cursor_changed = false;
  bool ended = false;  // the stream ended or failed
  bool negotiated = false;
  std::string failure;  // why it ended, for the log
  pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
  std::uint32_t width = 0, height = 0;
  spa_video_format format = SPA_VIDEO_FORMAT_UNKNOWN;
  HeldPicture picture;  // the last picture; read only under `mutex`
  // The pointer: its hotspot's position on the stream, its shape, whether it is shown.
  std::int32_t cursor_x = 0, cursor_y = 0;
  bool cursor_shown = false;
  std::optional<RawPointerShape> cursor_shape;
};

// The picture as a packed BGRA frame with alpha 255 (as the X11 road gives it), whatever of the
// four layouts it comes in.
std::vector<std::uint8_t> to_bgra(const HeldPicture& p) {
  const std::size_t w = p.width, h = p.height;
  std::vector<std::uint8_t> out(w * h * 4);
  const bool swap = p.format == SPA_VIDEO_FORMAT_RGBx || p.format == SPA_VIDEO_FORMAT_RGBA;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* src = p.pixels + y * p.stride;
    std::uint8_t* dst = out.data() + y * w * 4;
    if (!swap) {
      // Word by word (rows of a mapped buffer may not be word-aligned): the compiler vectorizes it.
      for (std::size_t x = 0; x < w; ++x) {
        std::uint32_t px;
        std::memcpy(&px, src + x * 4, 4);
        px |= 0xFF000000u;
        std::memcpy(dst + x * 4, &px, 4);
      }
      continue;
    }
    for (std::size_t x = 0; x < w; ++x, src += 4, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = 255;
    }
  }
  return out;
}

// The pointer picture of the metadata as premultiplied ARGB words (the X11 road's form).
std::optional<RawPointerShape> shape_from_bitmap(const spa_meta_cursor& c, const spa_meta_bitmap& b,
                                                 std::size_t room) {
  const std::uint32_t w = b.size.width, h = b.size.height;
  if (w == 0 || h == 0 || w > kCursorMetaSide || h > kCursorMetaSide) return std::nullopt;
  const std::size_t stride = b.stride > 0 ? static_cast<std::size_t>(b.stride) : std::size_t{w} * 4;
  if (stride < std::size_t{w} * 4 || b.offset + stride * h > room) return std::nullopt;
  const auto* px = reinterpret_cast<const std::uint8_t*>(&b) + b.offset;
  int ri, gi, bi, ai;
  switch (b.format) {
    case SPA_VIDEO_FORMAT_RGBA:
      ri = 0, gi = 1, bi = 2, ai = 3;
      break;
    case SPA_VIDEO_FORMAT_BGRA:
      ri = 2, gi = 1, bi = 0, ai = 3;
      break;
    case SPA_VIDEO_FORMAT_ARGB:
      ri = 1, gi = 2, bi = 3, ai = 0;
      break;
    case SPA_VIDEO_FORMAT_ABGR:
      ri = 3, gi = 2, bi = 1, ai = 0;
      break;
    default:
      return std::nullopt;
  }
  std::vector<std::uint32_t> argb(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = px + y * stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = row + x * 4;
      argb[std::size_t{y} * w + x] = std::uint32_t{p[ai]} << 24 | std::uint32_t{p[ri]} << 16 |
                                     std::uint32_t{p[gi]} << 8 | p[bi];
    }
  }
  return shape_from_premultiplied_argb(argb, w, h, c.hotspot.x, c.hotspot.y);
}

class PipeWireStream {
 public:
  PipeWireStream() = default;
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  ~PipeWireStream() {
    if (loop_ == nullptr) return;
    pw_thread_loop_lock(loop_);
    if (stream_ != nullptr) {
      {
        std::lock_guard lock(shared_.mutex);
        shared_.picture = {};  // the stream takes its buffers back with it
      }
      spa_hook_remove(&stream_listener_);
      pw_stream_disconnect(stream_);
      pw_stream_destroy(stream_);
    }
    if (core_ != nullptr) pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_ != nullptr) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }

  // Connects to `node` (on the remote `fd` when not -1, which it takes over).
  Result<void, CaptureError> connect(std::uint32_t node, int fd) {
    init_pipewire_once();
    loop_ = pw_thread_loop_new("ondix-captura", nullptr);
    if (loop_ == nullptr) return fail_os("pw_thread_loop_new");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_ == nullptr) return fail_os("pw_context_new");
    if (pw_thread_loop_start(loop_) != 0) return fail_os("pw_thread_loop_start");
    pw_thread_loop_lock(loop_);
    core_ = fd >= 0 ? pw_context_connect_fd(context_, fd, nullptr, 0)
                    : pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
      pw_thread_loop_unlock(loop_);
      return fail_os("pw_context_connect");
    }
    stream_ = pw_stream_new(core_, "ondix-captura",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                              "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (stream_ == nullptr) {
      pw_thread_loop_unlock(loop_);
      return fail_os("pw_stream_new");
    }
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &PipeWireStream::on_state;
      e.param_changed = &PipeWireStream::on_param;
      e.process = &PipeWireStream::on_process;
      e.remove_buffer = &PipeWireStream::on_remove_buffer;
      return e;
    }();
    pw_stream_add_listener(stream_, &stream_listener_, &events, this);

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle def_size{1920, 1080}, min_size{1, 1}, max_size{16384, 16384};
    spa_fraction def_rate{0, 1}, min_rate{0, 1}, max_rate{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def_size, &min_size, &max_size),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&def_rate, &min_rate, &max_rate)));
    const int r = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    pw_thread_loop_unlock(loop_);
    if (r < 0) return fail_os("pw_stream_connect", -r);

    // The stream negotiates on PipeWire's thread; a node that is gone shows here.
    std::unique_lock lock(shared_.mutex);
    const bool settled = shared_.cv.wait_for(lock, RemoteDesktopSession::kCallBound, [&] {
      return shared_.ended || shared_.state == PW_STREAM_STATE_PAUSED ||
             shared_.state == PW_STREAM_STATE_STREAMING;
    });
    if (shared_.ended)
      return err(CaptureError::os("fluxo PipeWire do monitor: " + shared_.failure));
    if (!settled) return err(CaptureError::os("fluxo PipeWire do monitor: sem resposta"));
    return {};
  }

  Shared& shared() { return shared_; }

 private:
  static Err<CaptureError> fail_os(const char* what, int code = 0) {
    const int e = code != 0 ? code : errno;
    return err(CaptureError::os(os_failure(what, std::strerror(e), static_cast<std::uint32_t>(e))));
  }

  static void on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<PipeWireStream*>(data);
    {
      std::lock_guard lock(self->shared_.mutex);
      const pw_stream_state was = self->shared_.state;
      self->shared_.state = state;
      if (state == PW_STREAM_STATE_ERROR ||
          (state == PW_STREAM_STATE_UNCONNECTED && was != PW_STREAM_STATE_UNCONNECTED)) {
        self->shared_.ended = true;
        self->shared_.failure = error != nullptr ? error : "o fluxo terminou";
      }
    }
    self->shared_.cv.notify_all();
  }

  static void on_param(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireStream*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    std::uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
        media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    {
      std::lock_guard lock(self->shared_.mutex);
      self->shared_.format = info.format;
      self->shared_.width = info.size.width;
      self->shared_.height = info.size.height;
      self->shared_.negotiated = true;
    }
    // Frames in memory (mutter shares them as memfd), with the header and the pointer.
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(static_cast<int>(cursor_meta_size(64)),
                                 static_cast<int>(cursor_meta_size(1)),
                                 static_cast<int>(cursor_meta_size(kCursorMetaSide)))));
    pw_stream_update_params(self->stream_, params, 3);
  }

  static void on_process(void* data) {
    auto* self = static_cast<PipeWireStream*>(data);
    // Every queued buffer in order: an older one may carry a pointer change the newest lacks.
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
      if (pw_buffer* done = self->take(*b)) pw_stream_queue_buffer(self->stream_, done);
    }
  }

  // A buffer the stream lets go (a new format, or the end) is no longer the picture.
  static void on_remove_buffer(void* data, pw_buffer* b) {
    auto* self = static_cast<PipeWireStream*>(data);
    std::lock_guard lock(self->shared_.mutex);
    if (self->shared_.picture.buffer == b) {
      self->shared_.picture = {};
      self->shared_.new_image = false;
    }
  }

  // Takes the pointer out of one buffer, and keeps it when it holds a picture; returns the buffer
  // the stream may have back (this one, or the picture it replaces; none at the first picture).
  pw_buffer* take(pw_buffer& pb) {
    spa_buffer* buf = pb.buffer;
    bool image = false, cursor = false;
    pw_buffer* done = &pb;
    std::unique_lock lock(shared_.mutex);
    if (auto* c = static_cast<spa_meta_cursor*>(
            spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        c != nullptr && spa_meta_cursor_is_valid(c)) {
      spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_Cursor);
      bool shown = shared_.cursor_shown;
      if (c->bitmap_offset >= sizeof(spa_meta_cursor) &&
          c->bitmap_offset + sizeof(spa_meta_bitmap) <= meta->size) {
        const auto* bm = reinterpret_cast<const spa_meta_bitmap*>(
            reinterpret_cast<const std::uint8_t*>(c) + c->bitmap_offset);
        if (bm->format != 0) {
          auto shape = bm->offset >= sizeof(spa_meta_bitmap)
                           ? shape_from_bitmap(*c, *bm, meta->size - c->bitmap_offset)
                           : std::nullopt;
          shown = shape.has_value();
          if (shape && shape != shared_.cursor_shape) {
            shared_.cursor_shape = std::move(shape);
            cursor = true;
          }
        }
      }
      if (c->position.x != shared_.cursor_x || c->position.y != shared_.cursor_y ||
          shown != shared_.cursor_shown)
        cursor = true;
      shared_.cursor_x = c->position.x;
      shared_.cursor_y = c->position.y;
      shared_.cursor_shown = shown;
    }
    spa_data& d = buf->datas[0];
    const std::uint32_t w = shared_.width, h = shared_.height;
    // A buffer without pixels (size 0, or marked corrupted) carries only the pointer.
    if (d.data != nullptr && d.chunk != nullptr && d.chunk->size > 0 &&
        (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 && w > 0 && h > 0) {
      const std::size_t stride =
          d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : std::size_t{w} * 4;
      const std::size_t offset = std::min(d.chunk->offset, d.maxsize);
      if (stride >= std::size_t{w} * 4 &&
          offset + stride * (h - 1) + std::size_t{w} * 4 <= d.maxsize) {
        done = shared_.picture.buffer;
        shared_.picture = {
            &pb, static_cast<const std::uint8_t*>(d.data) + offset, stride, w, h, shared_.format};
        image = true;
      }
    }
    shared_.new_image |= image;
    shared_.cursor_changed |= cursor;
    lock.unlock();
    if (image || cursor) shared_.cv.notify_all();
    return done;
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook stream_listener_{};
  Shared shared_;
};

class PipeWireCapture final : public ScreenCapture {
 public:
  explicit PipeWireCapture(SharedRemoteDesktop session) : session_(std::move(session)) {}

  Result<std::vector<Display>, CaptureError> list_displays() override {
    if (session_->closed())
      return err(CaptureError::os("sessão de área de trabalho remota encerrada pelo compositor"));
    std::vector<Display> out;
    for (const auto& s : session_->streams())
      out.push_back({s.id, s.width, s.height, static_cast<float>(s.scale), s.primary});
    return out;
  }

  Result<void, CaptureError> start_duplication(DisplayId display) override {
    stop_duplication();
    if (session_->closed()) return err(CaptureError::access_lost());
    const CompositorStream* found = nullptr;
    for (const auto& s : session_->streams())
      if (s.id == display) found = &s;
    if (found == nullptr) return err(CaptureError::display_not_found(display));
    auto stream = std::make_unique<PipeWireStream>();
    const int fd = session_->pipewire_fd() >= 0 ? ::dup(session_->pipewire_fd()) : -1;
    if (auto r = stream->connect(found->node, fd); !r) {
      pipewire_capture_log().warn("captura de tela não iniciada display={} error={}", display,
                                  r.error().message());
      return r;
    }
    stream_ = std::move(stream);
    has_image_ = false;
    started_at_ = PwClock::now();
    pipewire_capture_log().info("captura de tela iniciada display={} nó={}", display, found->node);
    return {};
  }

  Result<std::optional<CapturedFrame>, CaptureError> next_frame(
      std::chrono::nanoseconds timeout) override {
    const auto entered = PwClock::now();
    if (!stream_) return err(CaptureError::not_started());
    Shared& sh = stream_->shared();
    const bool show_now = cursor_pending_ && has_image_;
    std::unique_lock lock(sh.mutex);
    auto ready = [&] {
      return sh.ended || sh.new_image || (compose_ && sh.cursor_changed && has_image_);
    };
    if (!show_now) {
      const auto ms = std::max<std::int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(), 0);
      if (static_cast<std::uint64_t>(ms) >= kPwEndlessWaitMs)
        sh.cv.wait(lock, ready);
      else
        sh.cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
    }
    if (sh.ended || session_->closed()) {
      if (!lost_logged_) {
        lost_logged_ = true;
        pipewire_capture_log().warn("fluxo da captura terminou error={}",
                                    sh.ended ? sh.failure : "sessão encerrada");
      }
      return err(CaptureError::access_lost());
    }
    cursor_.x = sh.cursor_x;
    cursor_.y = sh.cursor_y;
    cursor_.visible = sh.cursor_shown && sh.cursor_x >= 0 && sh.cursor_y >= 0 &&
                      static_cast<std::uint32_t>(sh.cursor_x) < sh.width &&
                      static_cast<std::uint32_t>(sh.cursor_y) < sh.height;
    if (sh.cursor_shape && sh.cursor_shape != pointer_.last_raw)
      convert_pointer_shape(pointer_, *sh.cursor_shape);
    pointer_.pointer_visible = cursor_.visible;
    const bool image = sh.new_image;
    const bool moved = sh.cursor_changed;
    sh.new_image = false;
    sh.cursor_changed = false;
    // The stream can let its buffers go (a new format) and leave no picture until the next one.
    has_image_ = sh.picture.buffer != nullptr;
    const bool was_pending = cursor_pending_;
    cursor_pending_ = false;
    if (!has_image_ || !(image || was_pending || (compose_ && moved)))
      return std::optional<CapturedFrame>{};
    CapturedFrame f;
    f.width = sh.picture.width;
    f.height = sh.picture.height;
    f.stride = f.width * 4;
    f.timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(entered - started_at_);
    // Under the lock: the PipeWire thread gives the buffer back only once this copy is done.
    f.data = to_bgra(sh.picture);
    lock.unlock();

    if (compose_ && pointer_.last_raw) {
      const auto& raw = *pointer_.last_raw;
      compose_cursor(f.data, f.width, f.height, f.stride, &raw, cursor_.x - raw.hot_x,
                     cursor_.y - raw.hot_y, cursor_.visible);
    }
    return std::optional<CapturedFrame>(std::move(f));
  }

  void stop_duplication() override {
    if (!stream_) return;
    stream_.reset();
    has_image_ = false;
    lost_logged_ = false;
    pointer_ = {};
    cursor_ = {};
    pipewire_capture_log().info("captura de tela encerrada");
  }

  void set_compose_cursor(bool on) override {
    if (on == compose_) return;
    compose_ = on;
    cursor_pending_ = true;
  }

  std::optional<CursorState> cursor_state() override {
    if (!stream_) return std::nullopt;
    return CursorState{pointer_.shape, cursor_.x, cursor_.y, cursor_.visible};
  }

 private:
  struct Pointer {
    std::int32_t x = 0, y = 0;
    bool visible = false;
  };

  SharedRemoteDesktop session_;
  std::unique_ptr<PipeWireStream> stream_;
  bool has_image_ = false;
  bool compose_ = true;
  bool cursor_pending_ = false;
  bool lost_logged_ = false;
  PointerShapeState pointer_;
  Pointer cursor_;
  PwClock::time_point started_at_ = PwClock::now();
};

}  // namespace

std::unique_ptr<ScreenCapture> create_screen_capture_wayland(SharedRemoteDesktop session) {
  return std::make_unique<PipeWireCapture>(std::move(session));
}

}  // namespace ondix::capture
