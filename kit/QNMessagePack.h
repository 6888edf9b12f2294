#pragma once
// MessagePack for the dynamic value type: the byte form of the vault's "Index", "Trunk" and metadata files
// and of the sensitive-settings file. Every device must read what any other wrote, so the writer always
// picks the same forms:
//
//   map      fixmap below 16 entries, else map 16, map 32 from 65536 entries; entries in map order
//   array    fixarray below 16 elements, else array 16, array 32 from 65536
//   string   fixstr below 32 bytes, str 8 below 256, str 16 below 65536, else str 32 (UTF-8 bytes)
//   bool     true / false
//   integer  the shortest form that holds the value (fixint, uint 8/16/32/64, int 8/16/32/64)
//   Float    float 32;  Double  float 64 (also for whole numbers)
//   data     bin 8 below 256 bytes, bin 16 below 65536, else bin 32
//   date     extension type -1: timestamp 32 when the seconds fit 32 bits and the nanoseconds are 0,
//            timestamp 64 when the seconds fit 34 bits, else timestamp 96
//
// A null value has no form here: it is left out with a log line (a map loses that entry).
//
// The reader accepts every form above (including all three timestamp sizes and the long forms a writer
// did not need). It reports an error, never a crash, for malformed or truncated input, bytes after the
// value, map keys that are not strings, nesting deeper than kQNMessagePackMaxDepth, and extension types
// other than the timestamp (there is no value to keep them in, so the whole input is refused rather than
// losing them on the next write).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kQNMessagePackModule = "QNMessagePack";
inline constexpr std::size_t kQNMessagePackMaxDepth = 512;
inline constexpr signed char kQNMessagePackTimestampType = -1;

// nullopt only when the value itself has no MessagePack form.
std::optional<orv::Bytes> QNMessagePackEncode(const orv::Value& value);
// The same into secret bytes, for a value that holds secrets (a record, the descriptor, settings).
std::optional<orv::SecretBytes> QNMessagePackEncodeSecret(const orv::Value& value);
// An array written from its elements' own encodings (each one whole value as QNMessagePackEncodeSecret
// writes it), so that a large array is never built as values: the bytes before and after the elements.
// before, the elements in order, then after are the bytes QNMessagePackEncodeSecret writes for the value.
struct QNMessagePackArrayFrame {
  orv::SecretBytes before;
  orv::SecretBytes after;
};
// A root array of count elements; nullopt when MessagePack cannot count them.
std::optional<QNMessagePackArrayFrame> QNMessagePackArrayFrameFor(std::size_t count);
// A root map whose first entry is such an array under arrayKey and whose other entries are those of rest;
// nullopt also when an entry of rest has no MessagePack form or rest holds arrayKey.
std::optional<QNMessagePackArrayFrame> QNMessagePackMapWithArrayFrameFor(std::string_view arrayKey, std::size_t count,
                                                                        const orv::Map& rest);
// The error of a failed read: the input is malformed, cut short or not of the expected shape; the
// description gives the reason.
inline constexpr const char* kQNMessagePackErrorDomain = "QNMessagePack";
inline constexpr long kQNMessagePackMalformedError = 1;

// One whole value.
orv::Result<orv::Value> QNMessagePackDecode(orv::ByteView data);
orv::Result<orv::Value> QNMessagePackDecode(const void* bytes, std::size_t size);

// Steps offset over one whole value of data, checking only that each part's length is there (and that no
// byte is the unused 0xc1): what the value holds is left to its decoding. False, offset unchanged, when the
// value is cut short.
bool QNMessagePackSkip(orv::ByteView data, std::size_t& offset);

// The elements of the root map's array under arrayKey as the byte ranges of whole values, for reading them
// apart (on several threads, say): each range decodes with QNMessagePackDecode. The rest of the root map
// is read as QNMessagePackDecode reads it, and a repeated key counts as there; the elements themselves are
// only walked through, so a fault inside one shows when it is decoded. Fails when the input is malformed or
// its root is not a map with such an array.
orv::Result<std::vector<orv::ByteView>> QNMessagePackArrayElements(orv::ByteView data, std::string_view arrayKey);
// The same for several keys in one walk, so that none of their arrays is decoded as part of the rest: for
// each of arrayKeys (in that order) the elements of its array, or nullopt where the root map has no array
// under it. Fails when the input is malformed or its root is not a map.
// The walk can tell of the arrays as it goes, so that their elements are read while it walks on: started as
// an array under one of the keys begins (its index in arrayKeys and its element count; again for a repeated
// key, whose last array is the one that counts), element for each element in order. What the walk then
// returns decides: a failed walk leaves whatever it told of unread.
struct QNMessagePackArrayWalkObserver {
  std::function<void(std::size_t key, std::uint32_t count)> started;
  std::function<void(std::size_t key, std::size_t index, orv::ByteView element)> element;
};
orv::Result<std::vector<std::optional<std::vector<orv::ByteView>>>> QNMessagePackArraysElements(
    orv::ByteView data, std::span<const std::string_view> arrayKeys,
    const QNMessagePackArrayWalkObserver* observer = nullptr);
