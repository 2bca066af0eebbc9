// What the application's handles hold: an Endpoint, Connection or Stream is a shared reference to one of
// these, and dropping the last reference closes or releases the object on the endpoint's strand. A handle
// keeps the handles it was made from alive (a stream its connection, a connection its endpoint). Any thread;
// no locks (each destructor only posts to the strand).
#pragma once

#include <memory>
#include <utility>

#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

// Closes `ep` on its strand (abandons it when the runtime shuts down before that runs).
void post_close(const std::shared_ptr<EndpointImpl>& ep);

struct EndpointRef {
  std::shared_ptr<EndpointImpl> ep;
  ~EndpointRef();
};
struct ConnRef {
  std::shared_ptr<EndpointRef> ep;
  std::shared_ptr<ConnImpl> conn;
  ~ConnRef();
};
struct StreamRef {
  std::shared_ptr<ConnRef> conn;
  std::shared_ptr<StreamImpl> s;
  ~StreamRef();
};
// The handle state of stream `s` of the connection behind `conn`.
std::shared_ptr<StreamRef> stream_ref(std::shared_ptr<ConnRef> conn, std::shared_ptr<StreamImpl> s);

// Between an Endpoint handle and its state: the bind makes the handle, and the testing library
// (kiv/quic/testing) reaches the state behind one.
struct EndpointAccess {
  static Endpoint make(std::shared_ptr<EndpointRef> ref) { return Endpoint(std::move(ref)); }
  static EndpointImpl* impl(const Endpoint& ep) { return ep.ref_->ep.get(); }
};

}  // namespace kiv::quic::detail
