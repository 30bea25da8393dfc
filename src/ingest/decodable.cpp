#include "ingest/decodable.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace ruze::ingest {

bool directly_decodable(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    bool ok = false;
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int stream = -1;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        // Cover art is a still, not the clip's picture.
        if (stream >= 0 && (fmt->streams[stream]->disposition & AV_DISPOSITION_ATTACHED_PIC)) stream = -1;
        if (stream < 0) stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    }
    if (stream >= 0) {
        const AVCodecParameters* par = fmt->streams[stream]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (codec && (dec = avcodec_alloc_context3(codec)) && avcodec_parameters_to_context(dec, par) >= 0 &&
            avcodec_open2(dec, codec, nullptr) >= 0) {
            for (int packets = 0; !ok && packets < 200 && av_read_frame(fmt, pkt) >= 0; ++packets) {
                if (pkt->stream_index == stream && avcodec_send_packet(dec, pkt) >= 0)
                    ok = avcodec_receive_frame(dec, frame) >= 0;
                av_packet_unref(pkt);
            }
            if (!ok && avcodec_send_packet(dec, nullptr) >= 0) ok = avcodec_receive_frame(dec, frame) >= 0;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return ok;
}

}  // namespace ruze::ingest
