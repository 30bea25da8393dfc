#include "remote/titler.h"

namespace ruze::remote {

void start_titler_feed_task(TitlerFeed) {}
void start_post_titler_final(std::string, std::string) {}

}  // namespace ruze::remote
