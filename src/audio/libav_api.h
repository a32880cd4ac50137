// The libavcodec, libavformat and libavutil functions that the conversion
// of compressed WAV data calls, reached through a table filled the first
// time such a file is met (dlopen). FFmpeg's libraries pull in about a
// hundred others; most games never play a compressed WAV, and loading them
// all at every start would cost more than the rest of start-up together.
// wav_convert.cpp includes this header after the FFmpeg headers; its calls
// keep their names (the macros below send them through the table). A new
// FFmpeg call there needs its line in QZ_LIBAV_FUNCTIONS.
#pragma once
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#define QZ_LIBAV_FUNCTIONS(X)   \
    X(av_channel_layout_default) \
    X(av_codec_get_id)           \
    X(av_frame_alloc)            \
    X(av_frame_free)             \
    X(av_frame_unref)            \
    X(av_get_packed_sample_fmt)  \
    X(av_log_get_level)          \
    X(av_log_set_level)          \
    X(av_mallocz)                \
    X(av_packet_alloc)           \
    X(av_packet_free)            \
    X(av_parser_close)           \
    X(av_parser_init)            \
    X(av_parser_parse2)          \
    X(av_sample_fmt_is_planar)   \
    X(avcodec_alloc_context3)    \
    X(avcodec_find_decoder)      \
    X(avcodec_free_context)      \
    X(avcodec_open2)             \
    X(avcodec_receive_frame)     \
    X(avcodec_send_packet)       \
    X(avformat_get_riff_audio_tags)

namespace qz::libav {

struct Api {
#define QZ_LIBAV_ENTRY(name) decltype(&::name) name = nullptr;
    QZ_LIBAV_FUNCTIONS(QZ_LIBAV_ENTRY)
#undef QZ_LIBAV_ENTRY
};

// The table; valid once load() returned true.
const Api& api();

// Loads the three libraries (the major versions the program was built
// with) and fills the table, once per process; later calls return the
// first answer. Thread-safe.
bool load();

}  // namespace qz::libav

#ifndef QZ_LIBAV_API_DEFINITION
#define av_channel_layout_default qz::libav::api().av_channel_layout_default
#define av_codec_get_id qz::libav::api().av_codec_get_id
#define av_frame_alloc qz::libav::api().av_frame_alloc
#define av_frame_free qz::libav::api().av_frame_free
#define av_frame_unref qz::libav::api().av_frame_unref
#define av_get_packed_sample_fmt qz::libav::api().av_get_packed_sample_fmt
#define av_log_get_level qz::libav::api().av_log_get_level
#define av_log_set_level qz::libav::api().av_log_set_level
#define av_mallocz qz::libav::api().av_mallocz
#define av_packet_alloc qz::libav::api().av_packet_alloc
#define av_packet_free qz::libav::api().av_packet_free
#define av_parser_close qz::libav::api().av_parser_close
#define av_parser_init qz::libav::api().av_parser_init
#define av_parser_parse2 qz::libav::api().av_parser_parse2
#define av_sample_fmt_is_planar qz::libav::api().av_sample_fmt_is_planar
#define avcodec_alloc_context3 qz::libav::api().avcodec_alloc_context3
#define avcodec_find_decoder qz::libav::api().avcodec_find_decoder
#define avcodec_free_context qz::libav::api().avcodec_free_context
#define avcodec_open2 qz::libav::api().avcodec_open2
#define avcodec_receive_frame qz::libav::api().avcodec_receive_frame
#define avcodec_send_packet qz::libav::api().avcodec_send_packet
#define avformat_get_riff_audio_tags qz::libav::api().avformat_get_riff_audio_tags
#endif
