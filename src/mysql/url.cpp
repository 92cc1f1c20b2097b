#include "mysql/url.hpp"

namespace mysql {

base::Result<UrlOptions> parse_url(std::string_view) { return base::fail("the MySQL URL parser is not built yet"); }

bool url_has_password(std::string_view) { return false; }

}  // namespace mysql
