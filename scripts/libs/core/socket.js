// socket.js: makes the class Socket available (the native module bin/msocket, extracted from
// the package when the installation does not hold it yet) unless Socket is already defined,
// and keeps the local host name in Socket.hostName once the module offers it. Included by the
// users of network sockets.
include("scripts/libs/core/system.js");
if (typeof Socket == "undefined") System.loadPackagedModule("socket");
if (typeof Socket == "undefined")
  throw new Error("Socket module unavailable: bin/msocket" + System.dll + " could not be loaded");
if (Socket.hostName === undefined && typeof Socket.getHostName == "function") Socket.hostName = Socket.getHostName();
