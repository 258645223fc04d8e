// The RTSP downloader and the FTP publisher against their real peers: the RTSP client's
// stand-in, and vsftpd in the test's own network namespace, each run through the daemon's own
// process runner and event loop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "recordings/curl_ftp_file_publisher.hpp"
#include "recordings/open_rtsp_recording_downloader.hpp"
#include "support/ftp_rig.hpp"
#include "support/network_namespace.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "system/events/event_dispatcher.hpp"

namespace voxapp {
namespace {

using test::FtpRig;
using test::read_file;
using test::RecordingLogger;
using test::TempDir;
using test::write_file;

// Every kind of character a shell would act on, in one value.
const std::string kHostile = "a\"b'c $(touch MARK) `touch MARK`;touch MARK|cat &x\\y*";

// Polls the loop until `done` holds; false after 30 s.
template <typename Predicate>
bool run_until(EventLoop& loop, Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        (void)loop.poll(50);
    }
    return true;
}

std::string pattern_bytes(std::size_t size, char salt) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(salt)) % 251);
    }
    return bytes;
}

// The file the hostile values would create if a shell ran them: commands run in the test's
// working directory.
class MarkerGuard {
public:
    MarkerGuard() { ::unlink("MARK"); }
    ~MarkerGuard() { ::unlink("MARK"); }
    bool any_created() const { return ::access("MARK", F_OK) == 0; }
};

class FtpPublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        VOXAPP_REQUIRE_VSFTPD();
        VOXAPP_ENTER_PRIVATE_NETWORK();
        ::setenv("VOXAPP_ROOT", root_.path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("VOXAPP_ROOT"); }

    void start_server(const std::string& password) {
        auto rig = FtpRig::start(password);
        ASSERT_TRUE(rig) << rig.error().message();
        ftp_ = std::move(*rig);
        auto dispatcher = EventDispatcher::create();
        ASSERT_TRUE(dispatcher);
        auto store = InMemoryClientStore::create();
        ASSERT_TRUE(store);
        auto clients =
            ClientService::create(std::shared_ptr<EventDispatcher>(std::move(*dispatcher)), *store);
        ASSERT_TRUE(clients);
        clients_ = *clients;
        auto publisher = CurlFtpFilePublisher::create(clients_, loop_, logger_, ftp_->address());
        ASSERT_TRUE(publisher);
        publisher_ = std::move(*publisher);
    }

    Status publish(const std::string& local, const std::string& remote) {
        std::optional<Status> outcome;
        publisher_->publish(kClient, local, remote, [&](Status result) { outcome = result; });
        EXPECT_TRUE(run_until(loop_, [&] { return outcome.has_value(); }));
        EXPECT_FALSE(publisher_->is_busy());
        return outcome ? *outcome : Status(Error::fixed("no completion"));
    }

    static constexpr std::uint32_t kClient = 4321;
    TempDir root_;
    TempDir files_;
    EventLoop loop_ = std::move(*EventLoop::create());
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
    std::unique_ptr<FtpRig> ftp_;
    std::shared_ptr<ClientService> clients_;
    std::unique_ptr<CurlFtpFilePublisher> publisher_;
};

TEST_F(FtpPublisherTest, UploadsResumesSkipsAndRestartsFromTheRemoteTemporaryFile) {
    ASSERT_NO_FATAL_FAILURE(start_server("secret"));
    ASSERT_TRUE(clients_->set_credentials(kClient, FtpRig::kUser, "secret"));
    const std::string content = pattern_bytes(300'000, 1);
    const std::string local = files_ / "F.MP4";
    write_file(local, content);

    // New upload: the size query fails (no remote file), the file arrives under its name.
    ASSERT_TRUE(publish(local, "F_VID1.MP4"));
    EXPECT_EQ(read_file(ftp_->home() + "/F_VID1.MP4"), content);
    EXPECT_FALSE(std::filesystem::exists(ftp_->home() + "/F_VID1.MP4.tmp"));
    EXPECT_TRUE(logger_->contains("[CurlFtpFilePublisher] Starting new upload (300000 bytes)"));
    EXPECT_TRUE(
        logger_->contains("[CurlFtpFilePublisher] Step 3: Renaming F_VID1.MP4.tmp to F_VID1.MP4"));
    EXPECT_FALSE(std::filesystem::exists(publisher_->info_file_path()));

    // Resume: the remote temporary file's bytes stay and only the rest is sent, so a first
    // part that differs from the local one survives.
    const std::string head(100'000, 'X');
    ftp_->put("F_VID2.MP4.tmp", head);
    ASSERT_TRUE(publish(local, "F_VID2.MP4"));
    EXPECT_EQ(read_file(ftp_->home() + "/F_VID2.MP4"), head + content.substr(head.size()));
    EXPECT_TRUE(logger_->contains("[CurlFtpFilePublisher] Resuming upload from 100000 to 300000"));

    // Complete already: only the rename.
    ftp_->put("F_VID3.MP4.tmp", std::string(300'000, 'Y'));
    ASSERT_TRUE(publish(local, "F_VID3.MP4"));
    EXPECT_EQ(read_file(ftp_->home() + "/F_VID3.MP4"), std::string(300'000, 'Y'));
    EXPECT_TRUE(logger_->contains(
        "[CurlFtpFilePublisher] Remote file already complete (300000 bytes). Skipping upload."));

    // Larger remote copy: uploaded again from the start.
    ftp_->put("F_VID4.MP4.tmp", std::string(400'000, 'Z'));
    ASSERT_TRUE(publish(local, "F_VID4.MP4"));
    EXPECT_EQ(read_file(ftp_->home() + "/F_VID4.MP4"), content);
    EXPECT_TRUE(
        logger_->contains("[CurlFtpFilePublisher] Remote file larger than local (400000 > "
                          "300000). Restarting upload."));
}

TEST_F(FtpPublisherTest, FailuresEndIdleWithTheirReason) {
    ASSERT_NO_FATAL_FAILURE(start_server("secret"));
    const std::string local = files_ / "F.MP4";
    write_file(local, "data");

    Status result = publish(local, "F_VID1.MP4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to get client credentials");

    result = publish(files_ / "missing.MP4", "F_VID1.MP4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Could not get file size for " + (files_ / "missing.MP4"));

    // A wrong password: the size query's failure means "no remote file", the upload fails.
    ASSERT_TRUE(clients_->set_credentials(kClient, FtpRig::kUser, "wrong"));
    result = publish(local, "F_VID1.MP4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Curl upload failed with exit code 67");

    // The server gone mid-way leaves the remote temporary file for the next attempt.
    ASSERT_TRUE(clients_->set_credentials(kClient, FtpRig::kUser, "secret"));
    ftp_->stop();
    result = publish(local, "F_VID1.MP4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Curl upload failed with exit code 7");
    EXPECT_TRUE(std::filesystem::exists(local));

    std::optional<Status> first;
    ASSERT_TRUE(ftp_->restart());
    publisher_->publish(kClient, local, "F_VID1.MP4", [&](Status r) { first = r; });
    std::optional<Status> second;
    publisher_->publish(kClient, local, "F_VID2.MP4", [&](Status r) { second = r; });
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->error().message(), "Uploader is busy");
    ASSERT_TRUE(run_until(loop_, [&] { return first.has_value(); }));
    EXPECT_TRUE(*first);
}

TEST_F(FtpPublisherTest, HostileCredentialsRunNothingAndStillAuthenticate) {
    MarkerGuard marker;
    ASSERT_NO_FATAL_FAILURE(start_server(kHostile));
    ASSERT_TRUE(clients_->set_credentials(kClient, FtpRig::kUser, kHostile));
    const std::string local = files_ / "a 'b' \"c\" $(touch MARK);.MP4";
    write_file(local, "recording");

    ASSERT_TRUE(publish(local, "F_VID1.MP4"));
    EXPECT_EQ(read_file(ftp_->home() + "/F_VID1.MP4"), "recording");

    // A user name with shell syntax reaches the server as it is and is refused there.
    ASSERT_TRUE(clients_->set_credentials(kClient, kHostile, kHostile));
    Status result = publish(local, "F_VID2.MP4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Curl upload failed with exit code 67");

    // A line break would forge FTP commands: refused before curl runs.
    ASSERT_TRUE(clients_->set_credentials(kClient, FtpRig::kUser, "x\r\nDELE F_VID1.MP4"));
    result = publish(local, "F_VID3.MP4");
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::filesystem::exists(ftp_->home() + "/F_VID1.MP4"));
    EXPECT_FALSE(marker.any_created());
}

class RtspDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VOXAPP_ROOT", root_.path().c_str(), 1);
        std::filesystem::create_directories(root_ / "root/app");
        std::filesystem::copy_file(VOXAPP_RTSP_STANDIN_PATH, program_);
        auto made = OpenRtspRecordingDownloader::create(loop_, logger_);
        ASSERT_TRUE(made);
        downloader_ = std::move(*made);
    }
    void TearDown() override { ::unsetenv("VOXAPP_ROOT"); }

    Status download(const RecordingDownloadRequest& request) {
        std::optional<Status> outcome;
        downloader_->download(request, [&](Status result) { outcome = result; });
        EXPECT_TRUE(run_until(loop_, [&] { return outcome.has_value(); }));
        EXPECT_FALSE(downloader_->is_busy());
        return outcome ? *outcome : Status(Error::fixed("no completion"));
    }

    TempDir root_;
    std::string program_ = root_ / "root/app/openRTSP";
    EventLoop loop_ = std::move(*EventLoop::create());
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
    std::unique_ptr<OpenRtspRecordingDownloader> downloader_;
};

TEST_F(RtspDownloaderTest, HostileUrlAndPathReachTheClientIntactAndRunNothing) {
    MarkerGuard marker;
    RecordingDownloadRequest request;
    request.url = "rtsp://admin:" + kHostile +
                  "\n@192.168.1.64/Streaming/tracks/101?starttime=" + "20260101T100000Z";
    request.output_path = root_ / "x 'y' \"z\" $(touch MARK);.MP4";
    request.duration_seconds = 0;
    request.frame_rate = 5;
    request.width = 1280;
    request.height = 720;
    write_file(program_ + ".url", request.url);
    write_file(program_ + ".content", "mp4 bytes");

    ASSERT_TRUE(download(request));
    EXPECT_EQ(read_file(request.output_path), "mp4 bytes");
    EXPECT_FALSE(marker.any_created());
    EXPECT_TRUE(read_file(program_ + ".calls").starts_with("-d 0 rtsp://admin:a\"b'c $(touch"));
    EXPECT_TRUE(logger_->contains(
        "[OpenRtspRecordingDownloader] Starting download: "
        "rtsp://admin:****@192.168.1.64/Streaming/tracks/101?starttime=20260101T100000Z to " +
        request.output_path + " for 0 seconds. Framerate: 5 Resolution: 1280x720"));
}

TEST_F(RtspDownloaderTest, FailureRemovesThePartialFileAndBusyIsRefused) {
    RecordingDownloadRequest request;
    request.url = "rtsp://admin:pw@cam/track?starttime=20260101T100000Z";
    request.output_path = root_ / "F.MP4";
    request.duration_seconds = 300;
    write_file(program_ + ".content", std::string(1000, 'r'));
    write_file(program_ + ".exits", "3\n0\n");

    std::optional<Status> first;
    downloader_->download(request, [&](Status r) { first = r; });
    std::optional<Status> second;
    downloader_->download(request, [&](Status r) { second = r; });
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->error().message(), "Downloader is busy");
    ASSERT_TRUE(run_until(loop_, [&] { return first.has_value(); }));
    ASSERT_FALSE(*first);
    EXPECT_EQ(first->error().message(), "openRTSP failed with exit code 3");
    EXPECT_FALSE(std::filesystem::exists(request.output_path));

    // The second run succeeds; the options reached the client in its order.
    ASSERT_TRUE(download(request));
    EXPECT_EQ(read_file(request.output_path), std::string(1000, 'r'));
    EXPECT_EQ(read_file(program_ + ".calls"),
              "-d 300 rtsp://admin:pw@cam/track?starttime=20260101T100000Z\n"
              "-d 300 rtsp://admin:pw@cam/track?starttime=20260101T100000Z\n");
}

}  // namespace
}  // namespace voxapp
