// The fixed documentation links the clock views cite in their "source" members. The browser
// accepts exactly the first two as the citations of the declared clock checks, so they are
// defined once here and nowhere else.
#pragma once

#include <string_view>

namespace clock_reference {

// The published text of RFC 7273: the "source" of the declared clock checks document.
inline constexpr std::string_view kRfc7273Link = "https://www.rfc-editor.org/rfc/rfc7273";
// The LinuxPTP pmc documentation: the "source" of the local traceability object, and of the
// profile rules that rest on management data sets.
inline constexpr std::string_view kPmcDocumentationLink =
    "https://linuxptp.nwtime.org/documentation/pmc/";
// The profile rules' other citations.
inline constexpr std::string_view kPmcSourceLink =
    "https://sourceforge.net/p/linuxptp/code/ci/master/tree/pmc.c";
inline constexpr std::string_view kSt2059_2Link =
    "https://doi.org/10.5594/SMPTE.ST2059-2.2021";
inline constexpr std::string_view kAesR16Link =
    "https://www.aes.org/publications/standards/search.cfm?docID=105";
inline constexpr std::string_view kIeeePtpProfileCatalogueLink =
    "https://sagroups.ieee.org/1588/ptp-profiles/";

}  // namespace clock_reference
