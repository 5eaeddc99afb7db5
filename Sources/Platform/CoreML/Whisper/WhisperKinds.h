#pragma once
// The model kinds "whisper.melspectrogram", "whisper.audio_encoder" and "whisper.text_decoder".

class MLModelKindRegistry;

void registerWhisperKinds(MLModelKindRegistry& registry);
