/*
 * Derives the WebSocket address from the API URL by swapping its prefix.
 */
#include "agent/event_channel.h"

namespace agent {

std::string eventChannelUrl(const std::string& apiUrl, const std::string& uuid) {
  std::string url = apiUrl;
  if (url.starts_with("http://")) {
    url = "ws://" + url.substr(7);
  } else if (url.starts_with("https://")) {
    url = "wss://" + url.substr(8);
  }
  return url + "/rmm/ws/" + uuid;
}

}  // namespace agent
