#include "server/media_session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <optional>

#include "audio/linux/audio_status.h"
#include "audio/linux/parec_capture.h"
#include "audio/linux/pipe_mic.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "core/core_state.h"
#include "server/hello_reply.h"
#include "server/session_timer.h"
#include "transfer/transfer_link.h"

namespace merovane {

namespace {

constexpr auto kCodecConfigWait = std::chrono::milliseconds(200);
constexpr std::size_t kGatingBacklog = 3;
constexpr auto kPongWaitRecheck = std::chrono::milliseconds(100);

// Bytes of Pongs handed to the session writer and not yet written. A Pong is
// as large as the Ping it answers, so a peer that sends Pings and reads
// nothing would make the PC hold all it sent: once kMaxQueuedPongBytes are
// waiting the read loop stops reading until the writer has caught up, and
// TCP holds the peer back. Every Pong is still sent to a peer that reads.
class PongBacklog {
 public:
  void queued(std::size_t n) {
    MutexLock lock(mutex_);
    bytes_ += n;
  }
  void written(std::size_t n) {
    {
      MutexLock lock(mutex_);
      bytes_ -= n;
    }
    changed_.notify_all();
  }

  // Waits until `n` more bytes fit, or nothing is queued; `progress` runs
  // whenever the writer took some meanwhile. False when `gone()` turned true.
  template <typename Gone, typename Progress>
  bool wait_for_room(std::size_t n, Gone gone, Progress progress) {
    MutexLock lock(mutex_);
    std::size_t seen = bytes_;
    while (bytes_ != 0 && bytes_ + n > kMaxQueuedPongBytes) {
      if (gone()) return false;
      changed_.wait_for(lock, kPongWaitRecheck);
      if (bytes_ < seen) progress();
      seen = bytes_;
    }
    return true;
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;
};

// The microphone and speaker of one session, set up as the phone's stream
// configuration and the settings ask. Lives on the session's thread only.
// Opens what is wanted and not yet open, keeps what is open and working,
// releases what is no longer wanted; one that stopped working (its sound
// server went away) is released and opened again. `error` holds only this
// call's failure.
template <typename T, typename Open>
void keep_wanted(bool wanted, std::unique_ptr<T>& held, std::optional<std::string>& error, Open open) {
  error.reset();
  if (!wanted) {
    held.reset();
    return;
  }
  if (held && !held->failure()) return;
  // The failed device is let go before open() runs, so the old and the new one do not exist side
  // by side.
  held.reset();
  auto opened = open();
  if (opened.ok()) {
    held = std::move(opened).value();
  } else {
    error = opened.error().message();
  }
}

// Keeps two kinds of trouble apart: mic_error_ and speaker_error_ say why the last opening failed,
// while a device that opened and broke later reports through its own failure(). fill() shows the
// latter first.
class SessionAudio {
 public:
  explicit SessionAudio(Sender<Packet> queue) : queue_(std::move(queue)) {}

  void apply(const StreamConfig& cfg, bool mic_setting, bool speaker_setting, bool speaker_mirror) {
    keep_wanted(mic_setting && cfg.mic.enabled, mic_, mic_error_,
                [&] { return open_virtual_mic(cfg.mic.rate, cfg.mic.channels); });
    keep_wanted(speaker_setting && cfg.speaker.enabled, speaker_, speaker_error_,
                [&] { return start_speaker_capture(speaker_mirror, chunk_sink()); });
  }

  void write_mic(std::span<const std::uint8_t> pcm) {
    if (mic_) mic_->write_pcm(pcm);
  }

  // A device that stopped working shows as none, with why as its error.
  void fill(SessionInfo& info) {
    // Asked once and reused, so that the device, its error and shown_ agree even if the device
    // fails while this runs.
    const auto mic_failure = mic_ ? mic_->failure() : std::nullopt;
    const auto speaker_failure = speaker_ ? speaker_->failure() : std::nullopt;
    info.mic_device = mic_ && !mic_failure ? std::optional<std::string>(mic_->name()) : std::nullopt;
    info.mic_error = mic_failure ? mic_failure : mic_error_;
    info.speaker_device =
        speaker_ && !speaker_failure ? std::optional<std::string>(speaker_->label()) : std::nullopt;
    info.speaker_error = speaker_failure ? speaker_failure : speaker_error_;
    shown_ = {mic_failure, speaker_failure};
  }

  // True when a device started or stopped failing since fill() last ran.
  bool failures_changed() {
    const auto mic_failure = mic_ ? mic_->failure() : std::nullopt;
    const auto speaker_failure = speaker_ ? speaker_->failure() : std::nullopt;
    return shown_ != std::pair{mic_failure, speaker_failure};
  }

  // Microphone first, then the speaker capture.
  void release() {
    mic_.reset();
    speaker_.reset();
  }

 private:
  SpeakerChunkSink chunk_sink() const {
    // The sink has a Sender of its own. It returns false only when the queue's receiving end is
    // gone; a chunk refused for another reason is lost, but the answer is still true.
    return [queue = queue_](std::vector<std::uint8_t> chunk) mutable {
      Packet p = Packet::make(PacketKind::SpeakerAudio, std::move(chunk));
      return queue.try_send(p) != SendStatus::Disconnected;
    };
  }

  Sender<Packet> queue_;
  std::unique_ptr<MicSink> mic_;
  std::unique_ptr<SpeakerCapture> speaker_;
  std::optional<std::string> mic_error_;
  std::optional<std::string> speaker_error_;
  // The device failures the session record shows.
  std::pair<std::optional<std::string>, std::optional<std::string>> shown_;
};

Result<void> clear_receive_timeout(int fd) {
  // A zero time means no time-out, so a quiet phone does not make reads fail. The option belongs
  // to the socket and so reaches the reader's duplicate as well.
  timeval none{};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0) return errno_error(errno);
  return ok_result();
}

SessionInfo new_session_info(const Hello& hello, const PeerAddress& peer) {
  SessionInfo info;
  info.device_id = hello.device_id;
  info.device_name = hello.device_name.empty() ? "Phone" : hello.device_name;
  info.model = hello.model;
  info.app_version = hello.app_version;
  info.address = peer.ip();
  info.since_ms = now_us() / 1000;
  return info;
}

// The read loop and what it keeps between packets.
class MediaReader {
 public:
  MediaReader(CoreState& core, PacketReader& reader, SessionClock& clock, Sender<Packet>& queue,
              SessionAudio& audio, PongBacklog& pongs, LinkFlag link_alive)
      : core_(core),
        reader_(reader),
        clock_(clock),
        queue_(queue),
        audio_(audio),
        pongs_(pongs),
        link_alive_(std::move(link_alive)) {}

  Result<void> run() {
    for (;;) {
      MEROVANE_ASSIGN_OR_RETURN(auto packet, read_packet(reader_));
      clock_.heard();
      Packet& p = packet;
      switch (static_cast<PacketKind>(p.kind)) {
        case PacketKind::StreamConfig: on_stream_config(p); break;
        case PacketKind::CodecConfig: on_codec_config(p); break;
        case PacketKind::VideoFrame: MEROVANE_TRY(on_video_frame(p)); break;
        case PacketKind::MicAudio:
          core_.audio_bytes.fetch_add(p.payload.size());
          audio_.write_mic(p.payload);
          break;
        case PacketKind::PhoneStatus: on_phone_status(p); break;
        case PacketKind::Ping: echo(p); break;
        case PacketKind::Pong: on_pong(p); break;
        case PacketKind::Bye: return ok_result();
        default: break;
      }
      // Checked after every packet, since the phone's packets are what
      // wakes this thread: a device whose server went away shows at once.
      if (audio_.failures_changed()) publish_audio();
    }
  }

 private:
  void on_stream_config(const Packet& p) {
    auto parsed = read_stream_config(p.payload);
    // A configuration that cannot be read counts as a default one and does not end the session.
    const StreamConfig cfg = parsed.ok() ? std::move(parsed).value() : StreamConfig{};
    VideoShared& video = *core_.video;
    // Whole turns are taken off: 450 becomes 90.
    video.phone_rotation.store(cfg.video.rotation % 360);
    video.screen_share.store(cfg.video.facing == "screen");

    bool mic_setting = false, speaker_setting = false, mirror = false;
    {
      // The settings are copied out so that the devices are not opened under the lock.
      MutexLock lock(core_.settings_mutex);
      mic_setting = core_.settings.mic_enabled;
      speaker_setting = core_.settings.speaker_enabled;
      mirror = core_.settings.speaker_mirror;
    }
    audio_.apply(cfg, mic_setting, speaker_setting, mirror);
    publish_audio(&cfg);
    if (!cfg.video.enabled) (void)core_.video_tx.try_send(VideoMsg::reset());
  }

  // Stores the devices (and the configuration, when given) in the session
  // record, then sends the record after the lock is released.
  void publish_audio(const StreamConfig* cfg = nullptr) {
    // Finding out how a recorder ended may reap it: not under the lock.
    (void)audio_.failures_changed();
    // Stays empty when there is no session record, and then nothing is sent.
    std::optional<SessionInfo> copy;
    {
      MutexLock lock(core_.session_mutex);
      if (core_.session) {
        if (cfg != nullptr) core_.session->config = *cfg;
        // Also notes the failures now shown, which makes failures_changed() false until one
        // changes again.
        audio_.fill(*core_.session);
        copy = *core_.session;
      }
    }
    if (copy) core_.emit(ui_event::Session{std::move(copy)});
  }

  // May hold up the read loop for up to kCodecConfigWait, as the frames after it depend on this
  // configuration.
  void on_codec_config(Packet& p) {
    VideoMsg msg = VideoMsg::config(std::move(p.payload));
    (void)core_.video_tx.send_timeout(msg, kCodecConfigWait);
    waiting_for_keyframe_ = false;
  }

  // Non-key frames build on earlier ones, so once one is lost the rest are useless until the next
  // key frame. With 4 messages queued, a non-key frame is dropped and the wait begins; later
  // non-key frames are only counted. A key frame skips both tests and ends the wait once it is
  // queued.
  Result<void> on_video_frame(Packet& p) {
    VideoShared& video = *core_.video;
    const bool keyframe = (p.flags & PacketFlags::Keyframe) != 0;
    if (!keyframe && waiting_for_keyframe_) {
      video.dropped.fetch_add(1, std::memory_order_relaxed);
      return ok_result();
    }
    if (!keyframe && core_.video_tx.len() > kGatingBacklog) {
      drop_and_wait(video);
      return ok_result();
    }
    VideoMsg msg = VideoMsg::sample(std::move(p.payload), keyframe);
    switch (core_.video_tx.try_send(msg)) {
      case SendStatus::Sent: waiting_for_keyframe_ = false; break;
      // Nobody will take video any more, so this ends the session, unlike a refused frame.
      case SendStatus::Disconnected: return Error("video thread gone");
      default: drop_and_wait(video); break;
    }
    return ok_result();
  }

  // Starts a gap in the video. need_keyframe is raised here and not for the frames dropped during
  // the wait, so a gap that is already open does not raise it again.
  void drop_and_wait(VideoShared& video) {
    video.dropped.fetch_add(1, std::memory_order_relaxed);
    video.need_keyframe.store(true);
    waiting_for_keyframe_ = true;
  }

  void on_phone_status(const Packet& p) {
    auto status = json::parse(std::string_view(reinterpret_cast<const char*>(p.payload.data()), p.payload.size()));
    // An unreadable status is ignored, and the last good one stays in the record.
    if (!status.ok()) return;
    {
      MutexLock lock(core_.session_mutex);
      if (core_.session) core_.session->phone_status = *status;
    }
    core_.emit(ui_event::PhoneStatus{std::move(status).value()});
  }

  // The writer taking Pongs counts as the link being alive: the peer is
  // reading what it asked for.
  void echo(Packet& ping) {
    const std::size_t n = ping.payload.size();
    const auto writer_gone = [&] { return !link_alive_->load(std::memory_order_acquire); };
    if (!pongs_.wait_for_room(n, writer_gone, [&] { clock_.heard(); })) return;
    Packet pong = Packet::make(PacketKind::Pong, std::move(ping.payload));
    // Counted before the writer can have it, so that it never counts less.
    pongs_.queued(n);
    if (queue_.try_send(pong) != SendStatus::Sent) pongs_.written(n);
  }

  // Takes the payload as an 8-byte big-endian send time in microseconds; other sizes are ignored.
  // Sent at 1000000 and back at 1004000 gives 4000. A time later than now gives 0, because the
  // unsigned subtraction would wrap to a huge number.
  void on_pong(const Packet& p) {
    if (p.payload.size() != 8) return;
    const std::uint64_t sent = be64_value(p.payload);
    const std::uint64_t now = now_us();
    core_.latency_us.store(sent > now ? 0 : now - sent);
  }

  CoreState& core_;
  PacketReader& reader_;
  SessionClock& clock_;
  Sender<Packet>& queue_;
  SessionAudio& audio_;
  PongBacklog& pongs_;
  LinkFlag link_alive_;
  bool waiting_for_keyframe_ = false;
};

}  // namespace

Result<void> run_media_session(std::shared_ptr<CoreState> core, UniqueFd socket, PacketReader reader,
                               PacketWriter writer, Hello hello, const PeerAddress& peer) {
  std::string pc_name;
  bool speaker_setting = false;
  {
    MutexLock lock(core->settings_mutex);
    pc_name = core->settings.pc_name;
    speaker_setting = core->settings.speaker_enabled;
  }
  const bool speaker = speaker_setting && audio_tools_status().speaker_ready;
  MEROVANE_TRY(write_packet(
      writer, Packet::json(PacketKind::HelloReply, media_accept_reply(pc_name, core->device_id, speaker))));

  // Named ends, not a structured binding: lambdas below capture them.
  auto channel = make_channel<Packet>(kSessionQueueCapacity);
  Sender<Packet> queue = std::move(channel.first);
  Receiver<Packet> queue_rx = std::move(channel.second);
  {
    MutexLock lock(core->session_tx_mutex);
    core->session_tx = queue;
  }

  LinkFlag link_alive = std::make_shared<std::atomic<bool>>(true);
  auto clock = std::make_shared<SessionClock>(core->clock);
  auto pongs = std::make_shared<PongBacklog>();
  SessionAudio audio(queue);

  // Whatever happens from here on ends the same way.
  const auto finish = [&](Result<void> result) {
    clock->stop.store(true);
    audio.release();
    queue = Sender<Packet>();
    ::shutdown(socket.get(), SHUT_RDWR);
    return result;
  };

  {
    auto started = spawn_detached("session-writer", [rx = std::move(queue_rx), writer = std::move(writer),
                                                     link_alive, pongs]() mutable {
      packet_writer_loop(std::move(rx), std::move(writer), link_alive, [&pongs](PacketKind kind, std::size_t n) {
        if (kind == PacketKind::Pong) pongs->written(n);
      });
    });
    if (!started.ok()) return finish(std::move(started).take_error());
  }

  {
    SessionInfo info = new_session_info(hello, peer);
    {
      MutexLock lock(core->session_mutex);
      core->session = info;
    }
    // Sent after the unlock: a front end that is slow to take it must not
    // hold the lock that the commands and the snapshot take. Only this
    // thread sends Session events while it holds the media session, so they
    // still go out in the order of the changes.
    core->emit(ui_event::Session{std::move(info)});
  }

  core->close_requested.store(false);
  if (auto r = clear_receive_timeout(socket.get()); !r.ok()) return finish(std::move(r));
  clock->heard();

  UniqueFd timer_socket(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 3));
  if (!timer_socket) return finish(errno_error(errno));
  {
    auto started = spawn_detached("session-timer", [queue, clock, core, fd = std::move(timer_socket),
                                                    link_alive]() mutable {
      session_timer_loop(queue, clock, core, std::move(fd), link_alive);
    });
    if (!started.ok()) return finish(std::move(started).take_error());
  }

  MediaReader loop(*core, reader, *clock, queue, audio, *pongs, link_alive);
  return finish(loop.run());
}

// The presence of session_tx marks a session that was set up. Swapping it out under the lock means
// a second call, or one after failed pairing, finds nothing and returns.
void end_media_session(CoreState& core) {
  std::optional<Sender<Packet>> slot;
  {
    MutexLock lock(core.session_tx_mutex);
    slot.swap(core.session_tx);
  }
  if (!slot) return;
  // Dropped outside the lock, and before the transfer link is closed.
  slot.reset();
  close_transfer_link(core.transfer);

  std::optional<SessionInfo> info;
  {
    MutexLock lock(core.session_mutex);
    // Taken out under the lock but announced after it, and only if there was a record.
    info.swap(core.session);
  }
  (void)core.video_tx.try_send(VideoMsg::reset());
  if (info) core.emit(ui_event::Session{std::nullopt});
}

// True means queued, not yet written to the socket. False means no session, or that the queue did
// not take the packet, which is then lost. The lock is held throughout, so end_media_session
// cannot remove the sender halfway.
bool send_to_session(CoreState& core, Packet packet) {
  MutexLock lock(core.session_tx_mutex);
  if (!core.session_tx) return false;
  return core.session_tx->try_send(packet) == SendStatus::Sent;
}

}  // namespace merovane
