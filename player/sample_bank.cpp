// The sample bank: checks the built-in sample records, decodes each one with
// the GSM 06.10 decoder and brings it to 44,100 Hz by integer-factor linear
// interpolation. Runs once at start-up, before rendering.
#include "player/sample_bank.h"

#include <cstdlib>
#include <cstring>

#include "engine/byte_order.h"
#include "platform/gsm_record.h"

namespace velmora {

namespace {

constexpr size_t kCountBytes = 4;
constexpr size_t kRecordHeaderBytes = 8;  // rate, averageBytesPerSecond, byteCount
constexpr int64_t kMaxFrameCount = INT32_MAX;  // frameCount is a signed 32-bit number


struct RecordView {
    uint32_t rate;
    uint32_t averageBytesPerSecond;  // the codec's input format wants it
    const uint8_t* gsmData;
    uint32_t byteCount;
};

std::string recordName(uint32_t index) { return "sample record " + std::to_string(index); }

// Walks the blob and checks every record before anything is decoded, so a bad
// blob leaves the bank empty and nothing is read past its end.
bool parseRecords(const uint8_t* data, size_t size, std::vector<RecordView>& records,
                  std::string& error) {
    if (size < kCountBytes) {
        error = "sample data of " + std::to_string(size) + " bytes ends before the record count";
        return false;
    }
    const uint32_t count = readU32(data);
    if (count > static_cast<uint32_t>(kSampleSlots)) {
        error = "sample data holds " + std::to_string(count) + " records; the bank has " +
                std::to_string(kSampleSlots) + " slots (records 0.." +
                std::to_string(kSampleSlots - 1) + ")";
        return false;
    }
    size_t offset = kCountBytes;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - offset < kRecordHeaderBytes) {
            error = recordName(i) + ": data ends inside its header at byte " +
                    std::to_string(offset) + " of " + std::to_string(size);
            return false;
        }
        const uint32_t rate = readU16(data + offset);
        const uint32_t averageBytesPerSecond = readU16(data + offset + 2);
        const uint32_t byteCount = readU32(data + offset + 4);
        offset += kRecordHeaderBytes;
        if (rate == 0 || rate > kOutputRate) {
            error = recordName(i) + ": rate " + std::to_string(rate) + " Hz is outside 1..44100";
            return false;
        }
        if (byteCount == 0 || byteCount % kGsm610BlockBytes != 0) {
            error = recordName(i) + ": byte count " + std::to_string(byteCount) +
                    " is not a whole, non-zero number of 65-byte blocks";
            return false;
        }
        if (byteCount > size - offset) {
            error = recordName(i) + ": data ends before the record does (" +
                    std::to_string(byteCount) + " bytes from byte " + std::to_string(offset) +
                    ", " + std::to_string(size - offset) + " left)";
            return false;
        }
        const int64_t frames = static_cast<int64_t>(byteCount / kGsm610BlockBytes) * static_cast<int64_t>(kGsm610BlockSamples) *
                               (kOutputRate / rate);
        if (frames > kMaxFrameCount) {
            error = recordName(i) + ": " + std::to_string(frames) +
                    " frames at 44100 Hz do not fit a 32-bit frame count";
            return false;
        }
        records.push_back({rate, averageBytesPerSecond, data + offset, byteCount});
        offset += byteCount;
    }
    return true;
}

// Brings n samples to 44,100 Hz with the integer factor f: every source sample
// a is followed by f - 1 steps toward its successor b, a + (b - a) * k / f with
// the quotient truncated toward zero.
void resample(const int16_t* source, size_t n, int32_t factor, int16_t* out) {
    for (size_t j = 0; j < n; ++j) {
        const int32_t a = source[j];
        // The last sample has no successor; stepping toward 0 ends the slot in
        // silence instead of on a held value, so a sample that stops mid-wave
        // fades out over its last few frames rather than clicking.
        const int32_t b = j + 1 < n ? source[j + 1] : 0;
        int16_t* step = out + j * static_cast<size_t>(factor);
        step[0] = static_cast<int16_t>(a);
        // The product is taken in 64 bits: for factors above 32,768 (rates of
        // 1 Hz) it can pass the 32-bit range; below that the result is the
        // same as in 32 bits.
        for (int32_t k = 1; k < factor; ++k) {
            step[k] = static_cast<int16_t>(a + static_cast<int64_t>(b - a) * k / factor);
        }
    }
}

SampleSlot* decodeRecord(const RecordView& record, SampleDecoder decoder) {
    // The decoded length is what the codec announces for the record: 320
    // samples per block. Whatever the decoder did not deliver stays silent.
    const size_t n = record.byteCount / kGsm610BlockBytes * kGsm610BlockSamples;
    std::vector<int16_t> decoded =
        decoder != nullptr ? decoder(record.gsmData, record.byteCount)
                           : decodeGsmRecord(record.rate, record.averageBytesPerSecond, record.gsmData, record.byteCount);
    decoded.resize(n, 0);

    const int32_t factor = static_cast<int32_t>(kOutputRate / record.rate);
    const size_t frameCount = n * static_cast<size_t>(factor);
    auto* slot = static_cast<SampleSlot*>(std::calloc(1, sizeof(SampleSlot)));
    auto* frames = static_cast<int16_t*>(std::calloc(frameCount, sizeof(int16_t)));
    if (slot == nullptr || frames == nullptr) {
        std::free(slot);
        std::free(frames);
        return nullptr;
    }
    if (record.rate == kOutputRate) {
        std::memcpy(frames, decoded.data(), n * sizeof(int16_t));
    } else {
        resample(decoded.data(), n, factor, frames);
    }
    slot->frameCount = static_cast<int32_t>(frameCount);
    slot->frames = frames;
    return slot;
}

}  // namespace

std::vector<uint8_t> encodeSampleRecords(const std::vector<SampleRecord>& records) {
    std::vector<uint8_t> out;
    putU32(out, static_cast<uint32_t>(records.size()));
    for (const SampleRecord& record : records) {
        putU16(out, record.rate);
        putU16(out, record.averageBytesPerSecond);
        putU32(out, static_cast<uint32_t>(record.gsmData.size()));
        out.insert(out.end(), record.gsmData.begin(), record.gsmData.end());
    }
    return out;
}

void clearSampleBank() {
    for (SampleSlot*& slot : gSampleBank) {
        if (slot != nullptr) {
            std::free(slot->frames);
            std::free(slot);
        }
        slot = nullptr;
    }
}

bool buildSampleBank(const uint8_t* data, size_t size, std::string& error, SampleDecoder decoder) {
    clearSampleBank();
    std::vector<RecordView> records;
    if (!parseRecords(data, size, records, error)) return false;
    for (size_t i = 0; i < records.size(); ++i) {
        gSampleBank[i] = decodeRecord(records[i], decoder);
        if (gSampleBank[i] == nullptr) {
            clearSampleBank();
            error = recordName(static_cast<uint32_t>(i)) + ": out of memory for its frames";
            return false;
        }
    }
    return true;
}

bool buildSampleBank(const uint8_t* data, size_t size, std::string& error) {
    return buildSampleBank(data, size, error, nullptr);
}

}  // namespace velmora
