#pragma once
// Why the library refuses to create a writer: the checks it makes of a
// writer's attributes before it creates one, each as a broken condition and
// the text that names it, so the one report of a refused writer names the
// limit that was actually broken.
#include <string>

namespace eprosima {
namespace fastrtps {
class PublisherAttributes;
}  // namespace fastrtps
}  // namespace eprosima

namespace quor {

// The first check of the library's that `attributes` fail, in words ("its
// ... "); a general text when they pass every check known here.
std::string refusalReason(const eprosima::fastrtps::PublisherAttributes& attributes);

}  // namespace quor
