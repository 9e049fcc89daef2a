/*
 * Plays mono 16-bit PCM through waveOut with a bounded queue of blocks. open_alarm_output creates
 * an event, opens the device with it and passes both to a WaveOutput, which owns them. A write
 * first frees the finished blocks, waits while the queue is full, then copies the samples into a
 * new block and submits it. Device errors are thrown with the system's text, or with the bare
 * number if there is none.
 */
#include "alarm_output.h"

#include <windows.h>
#include <mmsystem.h>

#include <deque>
#include <stdexcept>
#include <string>

#include "common/windows_text.h"

namespace receiver {
namespace {

std::runtime_error wave_error(MMRESULT result) {
  wchar_t text[MAXERRORLENGTH] = {};
  if (waveOutGetErrorTextW(result, text, MAXERRORLENGTH) != MMSYSERR_NOERROR || text[0] == L'\0')
    return std::runtime_error("waveOut error " + std::to_string(result));
  return std::runtime_error(common::narrow(text));
}

struct EventCloser {
  void operator()(HANDLE event) const { CloseHandle(event); }
};
using Event = std::unique_ptr<void, EventCloser>;

// Blocks of samples handed to the device, each with its header, released once played.
class WaveOutput : public AlarmOutput {
 public:
  WaveOutput(HWAVEOUT wave, Event done, std::size_t max_blocks)
      : wave_(wave), done_(std::move(done)), max_blocks_(max_blocks) {}
  // The reset comes first: it hands back the blocks still queued, and a header the device holds
  // cannot be unprepared. The event is a member, so it is closed only after the device that
  // signals it.
  ~WaveOutput() override {
    waveOutReset(wave_);
    for (auto& block : blocks_) waveOutUnprepareHeader(wave_, &block->header, sizeof(WAVEHDR));
    waveOutClose(wave_);
  }
  WaveOutput(const WaveOutput&) = delete;
  WaveOutput& operator=(const WaveOutput&) = delete;

  void write(const std::vector<std::int16_t>& samples) override {
    for (;;) {
      while (!blocks_.empty() && (blocks_.front()->header.dwFlags & WHDR_DONE)) {
        waveOutUnprepareHeader(wave_, &blocks_.front()->header, sizeof(WAVEHDR));
        blocks_.pop_front();
      }
      if (blocks_.size() < max_blocks_) break;
      // The event resets itself after one wait and may stand for several finished blocks, so the
      // header flags decide, not the event. The timeout has them looked at again even without a
      // signal.
      WaitForSingleObject(done_.get(), 200);
    }
    auto block = std::make_unique<Block>();
    block->samples = samples;
    block->header.lpData = reinterpret_cast<LPSTR>(block->samples.data());
    block->header.dwBufferLength = static_cast<DWORD>(block->samples.size() * sizeof(std::int16_t));
    if (MMRESULT r = waveOutPrepareHeader(wave_, &block->header, sizeof(WAVEHDR)); r != MMSYSERR_NOERROR)
      throw wave_error(r);
    // A refused block is not in `blocks_` yet, so its header is unprepared here, before the block
    // is freed by the throw.
    if (MMRESULT r = waveOutWrite(wave_, &block->header, sizeof(WAVEHDR)); r != MMSYSERR_NOERROR) {
      waveOutUnprepareHeader(wave_, &block->header, sizeof(WAVEHDR));
      throw wave_error(r);
    }
    blocks_.push_back(std::move(block));
  }

 private:
  struct Block {
    std::vector<std::int16_t> samples;
    WAVEHDR header{};
  };

  HWAVEOUT wave_;
  Event done_;
  std::size_t max_blocks_;
  std::deque<std::unique_ptr<Block>> blocks_;  // stable addresses: the device holds the headers
};

}  // namespace

// A `buffer_ms` of 200 allows 4 queued blocks; 149 allows 2, as the division drops the rest.
std::unique_ptr<AlarmOutput> open_alarm_output(int sample_rate, int buffer_ms) {
  Event done(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!done) throw std::runtime_error("CreateEvent failed");
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 1;
  format.nSamplesPerSec = static_cast<DWORD>(sample_rate);
  format.wBitsPerSample = 16;
  format.nBlockAlign = 2;
  format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
  HWAVEOUT wave = nullptr;
  if (MMRESULT r = waveOutOpen(&wave, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(done.get()), 0, CALLBACK_EVENT);
      r != MMSYSERR_NOERROR)
    throw wave_error(r);
  // The alarm writes 50 ms blocks: keep about `buffer_ms` of them queued, at least two.
  const std::size_t blocks = static_cast<std::size_t>(buffer_ms > 100 ? buffer_ms / 50 : 2);
  return std::make_unique<WaveOutput>(wave, std::move(done), blocks);
}

}  // namespace receiver
