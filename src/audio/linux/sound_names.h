#pragma once

#include <string_view>

namespace merovane {

// Names this program gives its devices on the sound server. The clean-up of
// an earlier run recognises its modules by the two device names.
inline constexpr std::string_view kMicSourceName = "merovane_mic";
inline constexpr std::string_view kMicDescription = "Merovane Virtual Mic";
inline constexpr std::string_view kMicFifoName = "merovane-mic.fifo";
inline constexpr std::string_view kSpeakerSinkName = "merovane_speaker";
inline constexpr std::string_view kSpeakerLabel = "Merovane Phone Speaker";
inline constexpr std::string_view kMirrorLabel = "PC audio (mirrored)";

// The property lists travel as one module argument. PulseAudio 16 refuses
// them unless the whole list is single-quoted (it fails the module with
// "Failed to parse module arguments"); PipeWire accepts this form too.
inline constexpr std::string_view kMicSourceProperties =
    "source_properties='device.description=\"Merovane Virtual Mic\" "
    "device.icon_name=audio-input-microphone'";
inline constexpr std::string_view kSpeakerSinkProperties =
    "sink_properties='device.description=\"Merovane Phone Speaker\" device.icon_name=phone'";

}  // namespace merovane
