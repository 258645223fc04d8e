#include "cameras/http_camera_driver.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "cameras/camera_test_doubles.hpp"

namespace voxapp {
namespace {

constexpr TimePoint kSecond = 1'000'000'000;

class HttpCameraDriverTest : public ::testing::Test {
protected:
    std::unique_ptr<CameraDriver> make_driver() {
        return factory.create(Ipv4Address(10, 0, 0, 5), CameraCredential{"admin", "p@ss"});
    }

    test::ScriptedHttpClient client;
    test::FakeTimeZones zones;
    test::FakeRecordingDownloader downloader;
    HttpCameraDriverFactory factory{client, zones, downloader, "/nonexistent/tracks.xml"};
    std::unique_ptr<CameraDriver> driver = make_driver();
    std::optional<CameraOutcome> outcome;
    CameraDriver::Done done = [this](CameraOutcome result) { outcome = std::move(result); };
};

TEST_F(HttpCameraDriverTest, EveryRequestHasTimeLimitsDeviceInfoItsOwn) {
    driver->get_device_info(done);
    driver->get_time([](CameraResult<TimePoint>) {});
    ASSERT_EQ(client.sent.size(), 2u);
    EXPECT_EQ(client.sent[0].url(), "http://10.0.0.5/ISAPI/System/deviceInfo");
    EXPECT_EQ(client.sent[0].method(), "GET");
    EXPECT_EQ(client.sent[0].credentials(), "admin:p@ss");
    EXPECT_EQ(client.sent[0].timeout_ms(), std::optional<std::int64_t>(5000));
    EXPECT_EQ(client.sent[1].timeout_ms(), std::optional<std::int64_t>(60000));
    for (const HttpRequest& sent : client.sent) {
        EXPECT_EQ(sent.connect_timeout_ms(), std::optional<std::int64_t>(5000));
        ASSERT_TRUE(sent.low_speed_limit().has_value());
        EXPECT_EQ(sent.low_speed_limit()->bytes_per_second, 1);
        EXPECT_EQ(sent.low_speed_limit()->seconds, 20);
    }
    client.answer(Error::fixed("cURL error: 28"));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error(), CameraDriverError::TransportError);
    EXPECT_EQ(outcome->failure().detail, "cURL error: 28");
}

TEST_F(HttpCameraDriverTest, DownloadsWithCredentialsInTheUriAndTheStreamsSettings) {
    const RecordingSegment segment{
        *TimeRange::create(10 * kSecond, 70 * kSecond),
        "rtsp://10.0.0.5:554/Streaming/tracks/101?starttime=20240101T000000Z"};
    driver->download_recording(segment, "/tmp/camera/x.mp4", done);
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(client.sent[0].url(), "http://10.0.0.5/ISAPI/Streaming/channels/101");
    client.answer(200,
                  "<Video><videoResolutionWidth>1920</videoResolutionWidth>"
                  "<videoResolutionHeight>1080</videoResolutionHeight>"
                  "<maxFrameRate>2500</maxFrameRate></Video>");
    ASSERT_TRUE(outcome.has_value() && outcome->ok());
    ASSERT_EQ(downloader.requests.size(), 1u);
    const RecordingDownloadRequest& request = downloader.requests[0];
    EXPECT_EQ(request.url,
              "rtsp://admin:p@ss@10.0.0.5:554/Streaming/tracks/101?starttime=20240101T000000Z");
    EXPECT_EQ(request.output_path, "/tmp/camera/x.mp4");
    EXPECT_EQ(request.duration_seconds, 60);
    EXPECT_EQ(request.frame_rate, 30);
    EXPECT_EQ(request.width, 1920);
    EXPECT_EQ(request.height, 1080);

    downloader.result = Error::fixed("openRTSP failed with exit code 1");
    driver->download_recording(segment, "/tmp/camera/x.mp4", done);
    client.answer(200,
                  "<Video><videoResolutionWidth>640</videoResolutionWidth>"
                  "<videoResolutionHeight>480</videoResolutionHeight>"
                  "<maxFrameRate>2000</maxFrameRate></Video>");
    EXPECT_EQ(outcome->error(), CameraDriverError::DownloadFailed);
    EXPECT_EQ(downloader.requests.back().frame_rate, 24);
}

TEST_F(HttpCameraDriverTest, DownloadRefusalsAreFailuresOfTheirKind) {
    const RecordingSegment no_scheme{*TimeRange::create(0, 0), "10.0.0.5/track"};
    downloader.busy = true;
    driver->download_recording(no_scheme, "/tmp/x", done);
    EXPECT_EQ(outcome->error(), CameraDriverError::DownloaderBusy);
    EXPECT_TRUE(client.sent.empty());

    downloader.busy = false;
    driver->download_recording(no_scheme, "/tmp/x", done);
    client.answer(200,
                  "<Video><videoResolutionWidth>640</videoResolutionWidth>"
                  "<videoResolutionHeight>480</videoResolutionHeight>"
                  "<maxFrameRate>2000</maxFrameRate></Video>");
    EXPECT_EQ(outcome->error(), CameraDriverError::Failed);

    driver->download_recording(no_scheme, "/tmp/x", done);
    client.answer(200,
                  "<Video><videoResolutionWidth>wide</videoResolutionWidth>"
                  "<videoResolutionHeight>480</videoResolutionHeight>"
                  "<maxFrameRate>2000</maxFrameRate></Video>");
    EXPECT_EQ(outcome->error(), CameraDriverError::Failed);

    // The password goes only to the camera's own address.
    for (const char* uri : {"rtsp://10.0.0.6:554/track", "rtsp://10.0.0.5:554@10.0.0.6/track",
                            "rtsp://10.0.0.50/track", "rtsp://010.0.0.5/track"}) {
        driver->download_recording(RecordingSegment{*TimeRange::create(0, 0), uri}, "/tmp/x", done);
        client.answer(200,
                      "<Video><videoResolutionWidth>640</videoResolutionWidth>"
                      "<videoResolutionHeight>480</videoResolutionHeight>"
                      "<maxFrameRate>2000</maxFrameRate></Video>");
        EXPECT_EQ(outcome->error(), CameraDriverError::Failed) << uri;
        EXPECT_EQ(outcome->failure().detail, "Playback URI names another host") << uri;
    }
    EXPECT_TRUE(downloader.requests.empty());
}

TEST_F(HttpCameraDriverTest, TimeZoneGoesOutInCameraFormOrNotAtAll) {
    driver->set_time_zone("Mars/Olympus", done);
    EXPECT_EQ(outcome->error(), CameraDriverError::Failed);
    EXPECT_TRUE(client.sent.empty());

    driver->set_time_zone("Europe/Helsinki", done);
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(client.sent[0].method(), "PUT");
    EXPECT_EQ(client.sent[0].url(), "http://10.0.0.5/ISAPI/System/time/timeZone");
    EXPECT_EQ(client.sent[0].body(), "CST-2DST1,M3.5.0/3,M10.5.0/4");
    EXPECT_EQ(client.sent[0].headers().at("Content-Type"), "application/xml");
}

TEST_F(HttpCameraDriverTest, TheCamerasZoneIsEscapedOnItsWayBack) {
    driver->enable_ntp(done);
    client.answer(200, "CST-1</timeZone><evil>");
    ASSERT_EQ(client.sent.size(), 2u);
    EXPECT_EQ(client.sent[1].body(),
              "<Time version=\"2.0\" xmlns=\"http://www.isapi.org/ver20/XMLSchema\"><timeMode>NTP"
              "</timeMode><timeZone>CST-1&lt;/timeZone&gt;&lt;evil&gt;</timeZone></Time>");
    client.answer(200, "");
    EXPECT_TRUE(outcome->ok());

    driver->enable_ntp(done);
    client.answer(200, std::string("CST\0-1", 6));
    EXPECT_EQ(outcome->error(), CameraDriverError::Failed);
    EXPECT_EQ(client.sent.size(), 3u);
}

TEST_F(HttpCameraDriverTest, ProvisioningWithoutItsFileFailsBeforeAnyRequest) {
    driver->provision(done);
    EXPECT_EQ(outcome->error(), CameraDriverError::Failed);
    EXPECT_TRUE(client.sent.empty());
}

TEST_F(HttpCameraDriverTest, ADestroyedDriverCallsNoCompletion) {
    driver->enforce_streaming_limits(done);
    driver.reset();
    client.answer(200, "<maxFrameRate>3000</maxFrameRate>");
    EXPECT_FALSE(outcome.has_value());
    EXPECT_EQ(client.sent.size(), 1u);
}

}  // namespace
}  // namespace voxapp
