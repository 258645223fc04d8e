// A recording through the real daemon, from the server's request to the file on its FTP area:
// the camera on the simulated LAN, the RTSP client's stand-in at /root/app/openRTSP, curl and
// vsftpd in the test's network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/time_point.hpp"
#include "daemon/cameras/camera_lan.hpp"
#include "support/ftp_rig.hpp"
#include "support/instrument_rig.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_dir.hpp"

namespace voxapp::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kBound = 30s;
constexpr std::uint32_t kRouterSerial = 4321;
constexpr std::int64_t kSecond = 1'000'000'000;

class DaemonRecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        VOXAPP_REQUIRE_VSFTPD();
        VOXAPP_ENTER_PRIVATE_NETWORK();
        // Shell syntax of every kind the server's command syntax can carry (',' and ';' end a
        // parameter there), and a camera password with ';' too; each would leave a marker file.
        ftp_password_ =
            "p\"q'r $(touch " + marks_.path() + "/1) `touch " + marks_.path() + "/2`|cat &s";
        camera_password_ = "c\"d'e $(touch " + marks_.path() + "/3) `touch " + marks_.path() +
                           "/4`;touch " + marks_.path() + "/5|cat &f";
        auto lan = CameraLan::create();
        ASSERT_TRUE(lan) << lan.error().message_text();
        lan_ = std::move(*lan);
        sim::SimCamera::Options options;
        options.address = "192.168.77.20";
        options.password = camera_password_;
        auto camera = lan_->start_camera(options);
        ASSERT_TRUE(camera) << camera.error().message_text();
        camera_ = std::move(*camera);

        // A minute that ended long ago on every clock involved.
        const TimePoint start = (system_now() / kSecond - 3 * 3600) * kSecond;
        range_start_ = start;
        range_end_ = start + 60 * kSecond;
        file_name_ = "208-4321-" + format_local_time_point(start, "%Y%m%d_%H_%M_%S") + ".MP4";
    }
    void TearDown() override {
        if (HasFailure() && rig_) {
            std::cout << rig_->diagnostics();
        }
        if (rig_) {
            EXPECT_TRUE(std::filesystem::is_empty(marks_.path())) << "a value ran as a command";
        }
    }

    void start(std::uint32_t ftp_max_rate) {
        auto ftp = FtpRig::start(ftp_password_, 2121, ftp_max_rate);
        ASSERT_TRUE(ftp) << ftp.error().message_text();
        ftp_ = std::move(*ftp);
        namespace fs = std::filesystem;
        fs::create_directories(work_.path() + "/resources/camera");
        fs::copy_file(std::string(VOXAPP_SOURCE_DIR) + "/resources/camera/constant_recording.xml",
                      work_.path() + "/resources/camera/constant_recording.xml");
        InstrumentRig::Options options;
        options.timing = "recording_retry=400";
        options.extra_settings = "min_logging_level=debug\nftp_address=" + ftp_->address() +
                                 "\ncamera_credentials=admin:" + camera_password_ + "\n";
        rig_ = std::make_unique<InstrumentRig>(options);
        rig_->set_working_directory(work_.path());
        rtsp_client_ = rig_->root() / "root/app/openRTSP";
        fs::copy_file(VOXAPP_RTSP_STANDIN_PATH, rtsp_client_);
        write_file(rtsp_client_ + ".url",
                   "rtsp://admin:" + camera_password_ +
                       "@192.168.77.20:554/Streaming/tracks/101/?starttime=" +
                       format_time_point(range_start_, "%Y%m%dT%H%M%SZ"));
        rig_->start_daemon();
        const auto link = rig_->connection_of(kRouterSerial, kBound);
        ASSERT_TRUE(link);
        router_ = *link;
        ASSERT_TRUE(logged("Camera went online (ID: "));
        ASSERT_EQ(reply_to("#7,SN,D,C,1," + std::string(FtpRig::kUser) + "," + ftp_password_ + ";"),
                  "#7,SN,D;");
    }

    std::string request_minute() {
        return reply_to("#7,SN,T,C," + format_local_time_point(range_start_, "%Y-%m-%d %H:%M:%S") +
                        ",60;");
    }

    bool logged(const std::string& text) { return rig_->daemon().wait_for_output(text, kBound); }
    std::size_t count(const std::string& text) const {
        return rig_->daemon().count_in_output(text);
    }
    std::string reply_to(const std::string& frame_line) {
        const auto reply = rig_->server().ask(router_, frame_line, kBound);
        return reply ? reply->text : "(no reply)";
    }

    TempDir marks_;
    TempDir work_;
    std::string ftp_password_;
    std::string camera_password_;
    std::unique_ptr<CameraLan> lan_;
    std::unique_ptr<sim::SimCamera> camera_;
    std::unique_ptr<FtpRig> ftp_;
    std::unique_ptr<InstrumentRig> rig_;
    std::string rtsp_client_;
    int router_ = 0;
    TimePoint range_start_ = 0;
    TimePoint range_end_ = 0;
    std::string file_name_;
};

TEST_F(DaemonRecordingTest, DeliversRetriesAFailedDownloadAndResumesACutUpload) {
    // About 4 s for the file, more than the sockets hold: the upload can be cut mid-way.
    ASSERT_NO_FATAL_FAILURE(start(2 * 1024 * 1024));
    camera_->set_recordings(
        {sim::SimRecording{range_start_ - 600 * kSecond, range_end_ + 600 * kSecond}});
    std::string content(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 29 % 253);
    }
    write_file(rtsp_client_ + ".content", content);
    write_file(rtsp_client_ + ".exits", "3\n0\n");
    // The first request's own local name, in the router's RAM.
    const std::string local =
        rig_->root() / ("tmp/camera/" + file_name_.substr(0, file_name_.size() - 4) + "-1.MP4");
    const std::string remote = file_name_.substr(0, file_name_.size() - 4) + "_VID1.MP4";

    EXPECT_EQ(request_minute(), "#7,SN,T,0;");

    // The first run of the client fails halfway; nothing of it stays.
    ASSERT_TRUE(logged("[RecordingService] Download failed: 3"));
    EXPECT_FALSE(std::filesystem::exists(local));

    ASSERT_TRUE(logged("[RecordingService] Starting upload: " + remote));
    const std::string temporary = ftp_->home() + "/" + remote + ".tmp";
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    std::error_code ec;
    while (std::filesystem::file_size(temporary, ec) < 1024 * 1024 || ec) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the upload did not start";
        std::this_thread::sleep_for(10ms);
    }
    ftp_->stop();
    ASSERT_TRUE(logged("[RecordingService] Upload failed: Curl upload failed with exit code "));
    EXPECT_LT(std::filesystem::file_size(temporary), content.size());
    ASSERT_TRUE(ftp_->restart());

    ASSERT_TRUE(logged("[RecordingService] Upload complete: " + remote));
    EXPECT_TRUE(logged("[CurlFtpFilePublisher] Resuming upload from "));
    EXPECT_EQ(count("[CurlFtpFilePublisher] Starting new upload"), 1u);
    EXPECT_EQ(read_file(ftp_->home() + "/" + remote), content);
    EXPECT_FALSE(std::filesystem::exists(local)) << "the uploaded copy stays in RAM";
    EXPECT_EQ(read_file(rig_->root() / "root/app/lastVideoId"), "2\n");

    const std::string output = rig_->daemon().output();
    EXPECT_THAT(output, HasSubstr("[OpenRtspRecordingDownloader] Starting download: "
                                  "rtsp://admin:****@192.168.77.20:554/"));
    EXPECT_THAT(output, Not(HasSubstr(camera_password_)));
    EXPECT_THAT(output, Not(HasSubstr(ftp_password_)));
}

TEST_F(DaemonRecordingTest, AcceptsWhatTheCameraHasOnTheFifthAttempt) {
    ASSERT_NO_FATAL_FAILURE(start(0));
    // The camera holds the first half of the minute only.
    camera_->set_recordings(
        {sim::SimRecording{range_start_ - 600 * kSecond, range_start_ + 30 * kSecond}});
    write_file(rtsp_client_ + ".content", "half a minute");
    const std::string remote = file_name_.substr(0, file_name_.size() - 4) + "_VID1.MP4";

    EXPECT_EQ(request_minute(), "#7,SN,T,0;");
    ASSERT_TRUE(logged("[RecordingService] Last attempt, using partial recording for: "));
    EXPECT_EQ(count("[RecordingService] No full recording yet for: "), 4u);
    ASSERT_TRUE(logged("[RecordingService] Upload complete: " + remote));
    EXPECT_EQ(read_file(ftp_->home() + "/" + remote), "half a minute");
    // The whole minute is asked for, from its start.
    EXPECT_THAT(read_file(rtsp_client_ + ".calls"), HasSubstr("-d 60 rtsp://admin:"));
}

}  // namespace
}  // namespace voxapp::test
