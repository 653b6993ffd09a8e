#pragma once

// Where each service's check goes and the domains its verdict looks for.
// These are the services' own public addresses; tests never change them:
// the stand-in proxy core maps these names to loopback servers, so the
// whole chain (proxy, TLS with the name, redirects) runs as for a user.

#include <string>
#include <string_view>
#include <vector>

namespace qm::checks::sites {

inline constexpr std::string_view kChatgptApi = "https://api.openai.com";
inline constexpr std::string_view kChatgptIos = "https://ios.chat.openai.com";
inline constexpr std::string_view kClaude = "https://claude.ai";
inline constexpr std::string_view kGemini = "https://gemini.google.com";
inline constexpr std::string_view kCopilot = "https://copilot.microsoft.com";
inline constexpr std::string_view kPerplexity = "https://www.perplexity.ai";
inline constexpr std::string_view kMetaAi = "https://www.meta.ai";
inline constexpr std::string_view kNetflix = "https://www.netflix.com";
inline constexpr std::string_view kDisneyDevices = "https://disney.api.edge.bamgrid.com";
inline constexpr std::string_view kDisney = "https://www.disneyplus.com";
inline constexpr std::string_view kYoutube = "https://www.youtube.com";
inline constexpr std::string_view kPrime = "https://www.primevideo.com";
inline constexpr std::string_view kMax = "https://www.max.com";
inline constexpr std::string_view kParamount = "https://www.paramountplus.com";
inline constexpr std::string_view kPeacock = "https://www.peacocktv.com";
inline constexpr std::string_view kHulu = "https://id.hulu.jp";
inline constexpr std::string_view kDaznStartup = "https://startup.core.indazn.com";
inline constexpr std::string_view kAbema = "https://api.abema.io";
inline constexpr std::string_view kBahamut = "https://ani.gamer.com.tw";
inline constexpr std::string_view kBilibili = "https://api.bilibili.com";
inline constexpr std::string_view kBbc = "https://open.live.bbc.co.uk";
inline constexpr std::string_view kIqiyi = "https://www.iq.com";
inline constexpr std::string_view kKktv = "https://api.kktv.me";
inline constexpr std::string_view kViu = "https://www.viu.com";
inline constexpr std::string_view kMytvsuper = "https://www.mytvsuper.com";
inline constexpr std::string_view kSpotify = "https://www.spotify.com";
inline constexpr std::string_view kTiktok = "https://www.tiktok.com";
inline constexpr std::string_view kApple = "https://gspe1-ssl.ls.apple.com";
inline constexpr std::string_view kWikipedia = "https://en.wikipedia.org";
inline constexpr std::string_view kReddit = "https://www.reddit.com";

// Every site above, for the tests and benchmarks that stand in for them.
inline constexpr std::string_view kAllSites[] = {
    kChatgptApi, kChatgptIos, kClaude,    kGemini,      kCopilot, kPerplexity, kMetaAi,   kNetflix,
    kDisneyDevices, kDisney,  kYoutube,   kPrime,       kMax,     kParamount,  kPeacock,  kHulu,
    kDaznStartup, kAbema,     kBahamut,   kBilibili,    kBbc,     kIqiyi,      kKktv,     kViu,
    kMytvsuper,   kSpotify,   kTiktok,    kApple,       kWikipedia, kReddit};

// The host names of kAllSites.
inline std::vector<std::string> site_hosts() {
  std::vector<std::string> hosts;
  for (std::string_view site : kAllSites) hosts.emplace_back(site.substr(site.find("://") + 3));
  return hosts;
}

// Own domains the verdicts test the final address against.
inline constexpr std::string_view kClaudeDomain = "claude.ai";
inline constexpr std::string_view kPeacockDomain = "peacocktv.com";
inline constexpr std::string_view kHuluDomain = "hulu.jp";
inline constexpr std::string_view kSpotifyDomain = "spotify.com";
inline constexpr std::string_view kRedditDomain = "reddit.com";

// The search provider's mainland-China site: a redirect there, or its host
// in a page, means the exit is in mainland China.
inline constexpr std::string_view kChinaSearchDomain = "google.cn";
inline constexpr std::string_view kChinaSearchHost = "www.google.cn";

// DAZN's startup API wants the web site as origin and referer.
inline constexpr std::string_view kDaznApiDomain = "indazn.com";
inline constexpr std::string_view kDaznOrigin = "https://www.dazn.com";

// A title page that plays carries the player's name.
inline constexpr std::string_view kNetflixPlayableMarker = "NetflixPlayer";

// The public client token of the Disney+ web player (not a secret: every
// browser sends it before anyone signs in).
inline constexpr std::string_view kDisneyClientToken =
    "ZGlzbmV5JmJyb3dzZXImMS4wLjA.Cu56AgSfBTDag5NiRA81oLHkDZfu5L3CKadnefEAY84";

}  // namespace qm::checks::sites
