// One codec-manager stream per record: open, size, prepare, convert in one
// go, unprepare, close.
#include "platform/windows/acm_gsm.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <msacm.h>

#include <cstring>

#include "platform/gsm610.h"

namespace velmora {

namespace {

constexpr WORD kGsmBlockAlign = kGsm610BlockBytes;  // bytes per block: two frames
constexpr WORD kGsmSamplesPerBlock = kGsm610BlockSamples;
constexpr WORD kGsmExtraBytes = 2;        // the samples-per-block word after WAVEFORMATEX
constexpr WORD kPcmBytesPerSample = 2;    // 16-bit mono

}  // namespace

bool decodeGsmWithCodecManager(uint32_t rate, uint32_t averageBytesPerSecond, const uint8_t* gsmData,
                               size_t byteCount, std::vector<int16_t>& samples) {
    samples.clear();
    GSM610WAVEFORMAT source{};
    source.wfx.wFormatTag = WAVE_FORMAT_GSM610;
    source.wfx.nChannels = 1;
    source.wfx.nSamplesPerSec = rate;
    source.wfx.nAvgBytesPerSec = averageBytesPerSecond;
    source.wfx.nBlockAlign = kGsmBlockAlign;
    source.wfx.wBitsPerSample = 0;
    source.wfx.cbSize = kGsmExtraBytes;
    source.wSamplesPerBlock = kGsmSamplesPerBlock;

    WAVEFORMATEX destination{};
    destination.wFormatTag = WAVE_FORMAT_PCM;
    destination.nChannels = 1;
    destination.nSamplesPerSec = rate;
    destination.nAvgBytesPerSec = kPcmBytesPerSample * rate;
    destination.nBlockAlign = kPcmBytesPerSample;
    destination.wBitsPerSample = 16;
    destination.cbSize = 0;

    HACMSTREAM stream = nullptr;
    if (acmStreamOpen(&stream, nullptr, &source.wfx, &destination, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME) !=
        MMSYSERR_NOERROR)
        return false;
    const DWORD sourceBytes = static_cast<DWORD>(byteCount);
    DWORD decodedBytes = 0;
    if (acmStreamSize(stream, sourceBytes, &decodedBytes, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR) {
        acmStreamClose(stream, 0);
        return false;
    }
    // Zero-filled: anything the codec leaves unwritten is silence.
    auto* decoded = static_cast<BYTE*>(GlobalAlloc(GMEM_ZEROINIT, decodedBytes));
    if (decoded == nullptr) {
        acmStreamClose(stream, 0);
        return false;
    }
    ACMSTREAMHEADER header;
    std::memset(&header, 0, sizeof header);
    header.cbStruct = sizeof header;
    // The codec reads the source and never writes it.
    header.pbSrc = const_cast<BYTE*>(gsmData);
    header.cbSrcLength = sourceBytes;
    header.pbDst = decoded;
    header.cbDstLength = decodedBytes;
    bool ok = acmStreamPrepareHeader(stream, &header, 0) == MMSYSERR_NOERROR;
    if (ok) {
        ok = acmStreamConvert(stream, &header, ACM_STREAMCONVERTF_BLOCKALIGN) == MMSYSERR_NOERROR;
        acmStreamUnprepareHeader(stream, &header, 0);
    }
    acmStreamClose(stream, 0);
    if (ok) {
        // The decoded length is the size the codec announced, not the length
        // it reports as written.
        samples.resize(decodedBytes / kPcmBytesPerSample);
        std::memcpy(samples.data(), decoded, samples.size() * kPcmBytesPerSample);
    }
    GlobalFree(decoded);
    return ok;
}

}  // namespace velmora
