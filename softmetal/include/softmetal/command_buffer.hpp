#pragma once
// Command buffers and their encoders.
#include <functional>

#include "softmetal/object.hpp"
#include "softmetal/types.hpp"

namespace softmetal {

class buffer;
class command_queue;
class compute_command_encoder;
class blit_command_encoder;
class compute_pipeline_state;
class device;
class texture;

// Bindings per kind and encoder: indices 0 to 30.
constexpr uint64_t max_bindings = 31;

class command_buffer : public object {
 public:
  using completed_handler = std::function<void(command_buffer*)>;

  virtual softmetal::device* device() const = 0;
  virtual softmetal::command_queue* command_queue() const = 0;

  // One encoder at a time, each ended with end_encoding() before the next one or commit().
  virtual softmetal::compute_command_encoder* compute_command_encoder() = 0;
  virtual softmetal::blit_command_encoder* blit_command_encoder() = 0;

  // Handlers run once each, in the order added, on the handler thread after the status became
  // completed or error. Only before commit().
  virtual void add_completed_handler(completed_handler handler) = 0;

  // Hands the command buffer to its queue: status committed. Committed command buffers run one
  // after another in commit order and keep everything they use alive until they complete.
  virtual void commit() = 0;
  // Returns once the status is completed or error (does not wait for handlers). Only after commit().
  virtual void wait_until_completed() = 0;
  // Never blocks.
  virtual command_buffer_status status() const = 0;
  // The error of a command buffer that ended in status error, else null.
  virtual const softmetal::error* error() const = 0;
};

class command_encoder : public object {
 public:
  virtual void end_encoding() = 0;
};

class compute_command_encoder : public command_encoder {
 public:
  virtual void set_compute_pipeline_state(compute_pipeline_state* pipeline) = 0;
  virtual void set_buffer(buffer* b, uint64_t offset, uint64_t index) = 0;
  // Binds buffers[i] at offsets[i] to index bindings.location + i.
  virtual void set_buffers(buffer* const* buffers, const uint64_t* offsets, range bindings) = 0;
  virtual void set_texture(texture* t, uint64_t index) = 0;
  virtual void set_textures(texture* const* textures, range bindings) = 0;
  // Records one dispatch with the pipeline and bindings current now.
  //
  // A dispatch that runs longer than the watchdog limit ends its command buffer in status error
  // with a text that names the kernel function and the limit; dispatches of other queues go on
  // meanwhile. The limit is the environment variable SOFTMETAL_WATCHDOG_SECONDS, read at the
  // process's first dispatch: a positive number of seconds, fractions allowed (0.5 is half a
  // second); default 60. Any other value is reported once on standard error and the default
  // applies.
  virtual void dispatch_threadgroups(softmetal::size threadgroups,
                                     softmetal::size threads_per_threadgroup) = 0;
};

class blit_command_encoder : public command_encoder {
 public:
  virtual void copy_buffer(buffer* source, uint64_t source_offset, buffer* destination,
                           uint64_t destination_offset, uint64_t size) = 0;
  virtual void fill_buffer(buffer* b, range bytes, uint8_t value) = 0;
};

}  // namespace softmetal
