/*
 * Turns SDP text into the lines worth keeping, then into a description of the video and audio
 * sections, and pins both steps. get_sdp yields the lines from v= on, and parse_sdp reads such
 * lines into a result whose video and audio parts are each optional. video_of and audio_of skip
 * the first step and hand lines straight to the parser. Many rows fix what odd blanks, missing
 * parts and numbers out of range give, so a stricter or looser parser fails here.
 */
#include "media/sdp.h"

#include <gtest/gtest.h>

namespace sdp_test {

using namespace zeri::media;
using Lines = std::vector<std::string>;

// The last line gets its CRLF too, and an empty list gives an empty body.
std::string crlf(const Lines& lines) {
    std::string body;
    for (const auto& l : lines) body += l + "\r\n";
    return body;
}

TEST(GetSdp, KeepsTheLinesFromVersionOnLessSipLines) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<Lines> want;
    };
    // The row of SIP lines also loses the empty line and s=200 OK, although the latter has the
    // form of an SDP line.
    const Case cases[] = {
        {"text before v= dropped", crlf({"garbage", "o=early", "v=0", "s=Play"}), Lines{"v=0", "s=Play"}},
        {"no v= line", crlf({"o=- 0 0 IN IP4 1.2.3.4", "s=Play"}), std::nullopt},
        {"capital V does not start", crlf({"V=0", "s=Play"}), std::nullopt},
        {"SIP lines dropped in any case, also inside",
         crlf({"SIP/2.0 200 OK", "v=0", "s=200 OK", "CSeq: 2 INVITE", "content-TYPE: application/sdp",
               "Content-Base: x", "c=IN IP4 10.0.0.2", "", "y=0100000001"}),
         Lines{"v=0", "c=IN IP4 10.0.0.2", "y=0100000001"}},
        {"one-character lines kept once started", crlf({"v=0", "x", "s=a"}), Lines{"v=0", "x", "s=a"}},
        {"empty body", "", std::nullopt},
    };
    // The optionals are compared whole: a body without v= must give nullopt, and an empty list
    // would fail.
    for (const auto& c : cases) EXPECT_EQ(get_sdp(c.body), c.want) << c.name;
}

TEST(ParseSdp, TheDeviceAnswerOfAPsStream) {
    const auto lines = get_sdp(crlf({"v=0", "o=34020000001320000001 0 0 IN IP4 10.0.0.2", "s=Play",
                                     "c=IN IP4 10.0.0.2", "t=0 0", "m=video 6000 RTP/AVP 96", "a=recvonly",
                                     "a=rtpmap:96 PS/90000", "y=0100000001"}));
    ASSERT_TRUE(lines);
    const auto meta = parse_sdp(*lines);
    ASSERT_TRUE(meta);
    // Comparing the whole struct also checks that the remaining fields keep their defaults,
    // whatever a=recvonly and y= carry.
    VideoInfo want;
    want.payload_type = "96";
    want.codec_name = "PS";
    want.clock_rate = 90000;
    EXPECT_EQ(meta->video, want);
    EXPECT_FALSE(meta->audio);
}

// The two session lines are needed because parse_sdp refuses media lines alone. An empty result
// means either no description at all or one without video.
std::optional<VideoInfo> video_of(const Lines& media) {
    Lines lines = {"v=0", "s=Play"};
    lines.insert(lines.end(), media.begin(), media.end());
    auto meta = parse_sdp(lines);
    return meta ? meta->video : std::nullopt;
}

std::optional<AudioInfo> audio_of(const Lines& media) {
    Lines lines = {"v=0", "s=Play"};
    lines.insert(lines.end(), media.begin(), media.end());
    auto meta = parse_sdp(lines);
    return meta ? meta->audio : std::nullopt;
}

TEST(ParseSdp, VideoSections) {
    // Of the payload types 96 and 98 the last one counts, so the codec comes from the rtpmap of 98
    // and the PS line has no effect.
    auto v = video_of({"m=video 6000 RTP/AVP 96 98", "a=rtpmap:96 PS/90000", "a=rtpmap:98 H264/90000"});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->payload_type, "98");
    EXPECT_EQ(v->codec_name, "H264");

    EXPECT_FALSE(video_of({"m=video 6000 RTP/AVP 96 ", "a=rtpmap:96 PS/90000"})) << "trailing blank: no payload type";

    // A second blank before the codec leaves name and rate unset, yet the section itself still
    // counts.
    v = video_of({"m=video 6000 RTP/AVP 96", "a=rtpmap:96  PS/90000"});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->codec_name, "");
    EXPECT_EQ(v->clock_rate, 0u);

    v = video_of({"m=video 1 RTP/AVP 96",
                  "a=fmtp:96 profile-level-id=42e01e; packetization-mode=1; sprop-parameter-sets=Z0IAHp,aM48gA=="});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->profile_level_id, "42e01e");
    EXPECT_EQ(v->packetization_mode, "1");
    EXPECT_EQ(v->sprop_parameter_sets, (Lines{"Z0IAHp", "aM48gA=="}));

    // Parameters are parted by a semicolon and a blank. Without the blank the first value runs on
    // to the next equals sign and packetization-mode is not seen as a parameter.
    v = video_of({"m=video 1 RTP/AVP 96", "a=fmtp:96 profile-level-id=42e01e;packetization-mode=1"});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->profile_level_id, "42e01e;packetization-mode");
    EXPECT_EQ(v->packetization_mode, "");

    struct Dim {
        const char* line;
        std::uint16_t width, height;
    };
    // Both numbers are needed, but each is then judged alone: 70000 does not fit 16 bits and gives
    // 0, not the wrapped 4464, while the height beside it stays 1080. A plus sign and outer blanks
    // are accepted, a negative number gives 0.
    for (const Dim& d : {Dim{"a=x-dimensions:1920,1080", 1920, 1080}, Dim{"a=x-dimensions:1920", 0, 0},
                         Dim{"a=x-dimensions:70000,1080", 0, 1080}, Dim{"a=x-dimensions: +640,-480 ", 640, 0}}) {
        v = video_of({"m=video 1 RTP/AVP 96", d.line});
        ASSERT_TRUE(v) << d.line;
        EXPECT_EQ(v->width, d.width) << d.line;
        EXPECT_EQ(v->height, d.height) << d.line;
    }

    // Unicode white space around a control value is trimmed (U+3000, U+00A0).
    v = video_of({"m=video 1 RTP/AVP 96", "a=control:\xE3\x80\x80track1\xC2\xA0"});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->control, "track1");
}

TEST(ParseSdp, AudioSections) {
    auto a = audio_of({"m=audio 6000 RTP/AVP 97", "a=rtpmap:97 MPEG4-GENERIC/44100/2",
                       "a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1410; SizeLength=13"});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->codec_name, "MPEG4-GENERIC");
    EXPECT_EQ(a->clock_rate, 44100u);
    EXPECT_EQ(a->channels, 2);
    EXPECT_EQ(a->mode, "AAC-hbr");
    EXPECT_EQ(a->config, "1410");

    a = audio_of({"m=audio 6000 RTP/AVP 8", "a=rtpmap:8 PCMA/8000"});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->codec_name, "PCMA");
    EXPECT_EQ(a->clock_rate, 8000u);
    // Without a third part in the rtpmap the channel count stays 0 and is not assumed to be 1.
    EXPECT_EQ(a->channels, 0);

    // Recognised by prefix only: payload type 9 takes the rtpmap of 96's neighbour 9x.
    a = audio_of({"m=audio 6000 RTP/AVP 9", "a=rtpmap:96 X/16000/1"});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->clock_rate, 16000u);
}

TEST(ParseSdp, GroupsAndWhatGivesNothing) {
    EXPECT_FALSE(parse_sdp({"v=0", "s=Play", "c=IN IP4 1.2.3.4"})) << "session lines only";
    EXPECT_FALSE(parse_sdp({"m=video 1 RTP/AVP 96"})) << "no session lines";
    EXPECT_FALSE(parse_sdp({})) << "nothing";
    EXPECT_FALSE(parse_sdp({"v=0", "m=video 1 RTP/AVP 96 ", "m=audio 2 RTP/AVP "})) << "no section with a payload type";

    // video, audio, then video again: the last m=video sets the payload type.
    const auto meta = parse_sdp({"v=0", "m=video 1 RTP/AVP 96", "m=audio 2 RTP/AVP 8", "a=rtpmap:8 PCMA/8000",
                                 "m=video 3 RTP/AVP 98", "a=rtpmap:98 H264/90000"});
    ASSERT_TRUE(meta);
    ASSERT_TRUE(meta->video);
    ASSERT_TRUE(meta->audio);
    EXPECT_EQ(meta->video->payload_type, "98");
    // The name must come from the rtpmap after the second m=video line, and the audio section
    // between the two must survive.
    EXPECT_EQ(meta->video->codec_name, "H264");
    EXPECT_EQ(meta->audio->codec_name, "PCMA");
}

}  // namespace sdp_test
