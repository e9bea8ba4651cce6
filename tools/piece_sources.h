// A piece's assets from what a composer has at hand: patch text or a binary
// patch, a score, a MIDI file or a binary song, and the built-in piece's
// source folder. Messages name the file at fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "player/startup.h"

namespace velmora::tool {

bool isMidiFile(const std::string& path);
bool compilePatchFile(const std::string& path, Patch& patch, std::string& error);
bool loadPatchBinary(const std::string& path, Patch& patch, std::string& error);
// A score or a Standard MIDI File, compiled to a song blob.
bool songFromSource(const std::string& path, std::vector<uint8_t>& blob, std::string& error);

// The built-in piece's layout in DIR: piece.patch, piece.score and the WAV
// files of samples/ in name order (slot 0 first), compiled.
bool compileSourceFolder(const std::string& dir, PieceData& piece, std::string& error);

// A patch and a song each given as a binary or as a source (patch text;
// score or MIDI), and optional sample records (none: an empty bank). Every
// asset is checked, so a message names the file at fault.
bool loadPiece(const std::string& patchPath, const std::string& songPath, const std::string& samplesPath,
               PieceData& piece, std::string& error);

}  // namespace velmora::tool
