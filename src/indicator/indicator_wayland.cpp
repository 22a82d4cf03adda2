// The indicator on wlroots compositors: a layer-shell surface in the overlay
// layer, anchored to the bottom edge of the output the compositor chooses
// (the one the user last used), with no keyboard interactivity and an empty
// input region, so the focus and every click stay with the windows. Plain
// wl_shm pixels from the shared painter, on a connection of its own. The
// surface exists only while shown: a new one at each show lands on the
// output in use then.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"
#include "base/unique_c_ptr.h"
#include "indicator/indicator.h"
#include "indicator/paint.h"
// The protocol names an argument "namespace", which C++ does not allow.
#define namespace name_space
#include "wayland/wlr-layer-shell-unstable-v1-client-protocol.h"
#undef namespace

namespace indicator {
namespace {

using namespace std::chrono_literals;

using DisplayPtr = base::UniqueCPtr<wl_display, wl_display_disconnect>;
using RegistryPtr = base::UniqueCPtr<wl_registry, wl_registry_destroy>;
using CompositorPtr = base::UniqueCPtr<wl_compositor, wl_compositor_destroy>;
using ShmPtr = base::UniqueCPtr<wl_shm, wl_shm_destroy>;
// Only version 3 of the shell knows a destroy request.
void releaseShell(zwlr_layer_shell_v1* s) {
  if (zwlr_layer_shell_v1_get_version(s) >= ZWLR_LAYER_SHELL_V1_DESTROY_SINCE_VERSION) {
    zwlr_layer_shell_v1_destroy(s);
  } else {
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(s));
  }
}

using ShellPtr = base::UniqueCPtr<zwlr_layer_shell_v1, releaseShell>;
using SurfacePtr = base::UniqueCPtr<wl_surface, wl_surface_destroy>;
using LayerPtr = base::UniqueCPtr<zwlr_layer_surface_v1, zwlr_layer_surface_v1_destroy>;
using RegionPtr = base::UniqueCPtr<wl_region, wl_region_destroy>;
using PoolPtr = base::UniqueCPtr<wl_shm_pool, wl_shm_pool_destroy>;
using BufferPtr = base::UniqueCPtr<wl_buffer, wl_buffer_destroy>;

// How long the compositor has to answer while the surface is made.
constexpr auto kAnswerWait = 2000ms;

// Shared memory for two frames: one the compositor may still be reading,
// one to draw the next into.
class Frames {
 public:
  struct Frame {
    BufferPtr buffer;
    Pixels pixels;
    bool busy = false;
  };

  ~Frames() {
    for (Frame& f : frames_) f.buffer.reset();
    if (mem_ != nullptr) munmap(mem_, size_);
  }

  static std::unique_ptr<Frames> Create(wl_shm* shm, int width, int height) {
    std::unique_ptr<Frames> f(new Frames());
    const int stride = width * 4;
    f->size_ = static_cast<size_t>(stride) * static_cast<size_t>(height) * 2;
    const int fd = memfd_create("kelo-indicator", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    void* mem = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(f->size_)) == 0) {
      mem = mmap(nullptr, f->size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (mem == MAP_FAILED) {
      close(fd);
      return nullptr;
    }
    f->mem_ = mem;
    PoolPtr pool(wl_shm_create_pool(shm, fd, static_cast<int32_t>(f->size_)));
    close(fd);
    for (size_t i = 0; i < f->frames_.size(); ++i) {
      Frame& fr = f->frames_[i];
      const int offset = static_cast<int>(i) * stride * height;
      fr.buffer.reset(wl_shm_pool_create_buffer(pool.get(), offset, width, height, stride,
                                                WL_SHM_FORMAT_ARGB8888));
      wl_buffer_add_listener(fr.buffer.get(), &kReleased, &fr);
      fr.pixels = {static_cast<uint32_t*>(mem) + static_cast<size_t>(offset / 4), width, height,
                   width};
    }
    f->width_ = width;
    f->height_ = height;
    return f;
  }

  int Width() const { return width_; }
  int Height() const { return height_; }
  // A frame the compositor is not reading; null while both are in use.
  Frame* Free() {
    for (Frame& f : frames_) {
      if (!f.busy) return &f;
    }
    return nullptr;
  }

 private:
  Frames() = default;

  static constexpr wl_buffer_listener kReleased = {
      [](void* data, wl_buffer*) { static_cast<Frame*>(data)->busy = false; },
  };

  std::array<Frame, 2> frames_;
  void* mem_ = nullptr;
  size_t size_ = 0;
  int width_ = 0, height_ = 0;
};

class WaylandSurface final : public Surface {
 public:
  static base::Result<std::unique_ptr<Surface>> Create() {
    std::unique_ptr<WaylandSurface> s(new WaylandSurface());
    s->display_.reset(wl_display_connect(nullptr));
    if (!s->display_) {
      const char* name = std::getenv("WAYLAND_DISPLAY");
      return base::Fail(base::Errorf("cannot connect to the Wayland compositor {}",
                                     name != nullptr ? name : "wayland-0"));
    }
    s->registry_.reset(wl_display_get_registry(s->display_.get()));
    wl_registry_add_listener(s->registry_.get(), &kRegistry, s.get());
    if (auto r = s->roundTrip(); !r) return base::Fail(r.error());
    if (!s->compositor_ || !s->shm_) {
      return base::Fail("the Wayland compositor offers no surfaces in shared memory");
    }
    if (!s->shell_) {
      return base::Fail("the Wayland compositor does not offer zwlr_layer_shell_v1 (layer shell)");
    }
    return std::unique_ptr<Surface>(std::move(s));
  }

  ~WaylandSurface() override {
    drop();
    shell_.reset();
    shm_.reset();
    compositor_.reset();
    registry_.reset();
    if (display_) wl_display_flush(display_.get());
  }

  int Fd() const override { return wl_display_get_fd(display_.get()); }

  bool Dispatch() override {
    wl_display* d = display_.get();
    if (wl_display_prepare_read(d) == 0) {
      // Only called once poll saw the connection readable: this never blocks.
      if (wl_display_read_events(d) < 0) return false;
    }
    if (wl_display_dispatch_pending(d) < 0) return false;
    if (pending_) draw();
    return flush();
  }

  void Show(State s, float level) override {
    whole_ = whole_ || s != state_ || !layer_;
    state_ = s;
    level_ = level;
    if (!layer_) {
      create();
    } else if (configured_) {
      draw();
    }
    (void)flush();
  }

  void Hide() override {
    drop();
    (void)flush();
  }

 private:
  WaylandSurface() = default;

  base::Result<void> roundTrip() {
    wl_display* d = display_.get();
    bool done = false;
    static constexpr wl_callback_listener kDone = {
        [](void* data, wl_callback* cb, uint32_t) {
          *static_cast<bool*>(data) = true;
          wl_callback_destroy(cb);
        },
    };
    wl_callback* cb = wl_display_sync(d);
    wl_callback_add_listener(cb, &kDone, &done);
    const auto until = std::chrono::steady_clock::now() + kAnswerWait;
    auto lost = [&] {
      if (!done) wl_callback_destroy(cb);
      return base::Fail("the Wayland compositor closed the connection");
    };
    while (!done) {
      if (wl_display_prepare_read(d) != 0) {
        if (wl_display_dispatch_pending(d) < 0) return lost();
        continue;
      }
      if (wl_display_flush(d) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(d);
        return lost();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{wl_display_get_fd(d), POLLIN, 0};
      const int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (n < 0 && errno == EINTR) {
        wl_display_cancel_read(d);
        continue;
      }
      if (n <= 0) {
        wl_display_cancel_read(d);
        if (!done) wl_callback_destroy(cb);
        return base::Fail(base::Errorf("the Wayland compositor did not answer within {} ms",
                                       kAnswerWait.count()));
      }
      if (wl_display_read_events(d) < 0) return lost();
      if (wl_display_dispatch_pending(d) < 0) return lost();
    }
    return base::Ok();
  }

  bool flush() {
    // A full socket keeps the rest for the next flush; only a broken one is fatal.
    return wl_display_flush(display_.get()) >= 0 || errno == EAGAIN;
  }

  void create() {
    surface_.reset(wl_compositor_create_surface(compositor_.get()));
    RegionPtr none(wl_compositor_create_region(compositor_.get()));
    wl_surface_set_input_region(surface_.get(), none.get());
    layer_.reset(zwlr_layer_shell_v1_get_layer_surface(shell_.get(), surface_.get(), nullptr,
                                                       ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY,
                                                       "kelo-indicator"));
    zwlr_layer_surface_v1_add_listener(layer_.get(), &kLayer, this);
    zwlr_layer_surface_v1_set_size(layer_.get(), kWidth, kHeight);
    zwlr_layer_surface_v1_set_anchor(layer_.get(), ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM);
    zwlr_layer_surface_v1_set_margin(layer_.get(), 0, 0, kBottomGap, 0);
    zwlr_layer_surface_v1_set_keyboard_interactivity(
        layer_.get(), ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    configured_ = false;
    // Drawn once the compositor has said where and how large.
    wl_surface_commit(surface_.get());
  }

  void drop() {
    layer_.reset();
    surface_.reset();
    frames_.reset();
    configured_ = false;
    pending_ = false;
  }

  void draw() {
    pending_ = false;
    if (!layer_ || !configured_) return;
    if (!frames_ || frames_->Width() != width_ || frames_->Height() != height_) {
      frames_ = Frames::Create(shm_.get(), width_, height_);
      if (!frames_) return;  // out of memory: the next show tries again
      whole_ = true;
    }
    Frames::Frame* f = frames_->Free();
    if (f == nullptr) {
      pending_ = true;  // drawn when the compositor hands one back
      return;
    }
    Paint(f->pixels, state_, level_);
    wl_surface_attach(surface_.get(), f->buffer.get(), 0, 0);
    const Rect bar = LevelBar(width_, height_);
    if (whole_) {
      wl_surface_damage(surface_.get(), 0, 0, width_, height_);
    } else {
      wl_surface_damage(surface_.get(), bar.x, bar.y, bar.width, bar.height);
    }
    wl_surface_commit(surface_.get());
    f->busy = true;
    whole_ = false;
  }

  static const wl_registry_listener kRegistry;
  static const zwlr_layer_surface_v1_listener kLayer;

  // Released in the reverse order: the surface before the globals, the
  // globals before the connection.
  DisplayPtr display_;
  RegistryPtr registry_;
  CompositorPtr compositor_;
  ShmPtr shm_;
  ShellPtr shell_;
  SurfacePtr surface_;
  LayerPtr layer_;
  std::unique_ptr<Frames> frames_;

  State state_ = State::Idle;
  float level_ = -1;
  int width_ = kWidth, height_ = kHeight;
  bool configured_ = false;
  bool pending_ = false;  // a frame waits to be drawn
  bool whole_ = true;     // the next frame differs beyond the level bar
};

const wl_registry_listener WaylandSurface::kRegistry = {
    .global =
        [](void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
          auto* s = static_cast<WaylandSurface*>(data);
          const std::string_view i = iface;
          if (i == wl_compositor_interface.name) {
            s->compositor_.reset(static_cast<wl_compositor*>(
                wl_registry_bind(reg, name, &wl_compositor_interface, std::min(version, 4u))));
          } else if (i == wl_shm_interface.name) {
            s->shm_.reset(static_cast<wl_shm*>(wl_registry_bind(reg, name, &wl_shm_interface, 1)));
          } else if (i == zwlr_layer_shell_v1_interface.name) {
            s->shell_.reset(static_cast<zwlr_layer_shell_v1*>(wl_registry_bind(
                reg, name, &zwlr_layer_shell_v1_interface, std::min(version, 3u))));
          }
        },
    .global_remove = [](void*, wl_registry*, uint32_t) {},
};

const zwlr_layer_surface_v1_listener WaylandSurface::kLayer = {
    .configure =
        [](void* data, zwlr_layer_surface_v1* l, uint32_t serial, uint32_t w, uint32_t h) {
          auto* s = static_cast<WaylandSurface*>(data);
          zwlr_layer_surface_v1_ack_configure(l, serial);
          const int width = w > 0 ? static_cast<int>(w) : kWidth;
          const int height = h > 0 ? static_cast<int>(h) : kHeight;
          s->whole_ = s->whole_ || !s->configured_ || width != s->width_ || height != s->height_;
          s->width_ = width;
          s->height_ = height;
          s->configured_ = true;
          s->pending_ = true;
        },
    // The output went away: the next show makes a surface on another.
    .closed = [](void* data,
                 zwlr_layer_surface_v1*) { static_cast<WaylandSurface*>(data)->drop(); },
};

}  // namespace

base::Result<std::unique_ptr<Surface>> NewWaylandSurface() { return WaylandSurface::Create(); }

}  // namespace indicator
