// The page the e2e cases drive: one noVNC viewer, its events and its pixels,
// exposed on window for the test script.
import RFB from '/novnc/core/rfb.js';

// Counts the viewer's own WebSocket traffic, so the idle case can show that
// only control frames (pings and pongs, invisible here) kept the session.
const NativeWebSocket = window.WebSocket;
window.wsStats = { sent: 0, received: 0 };
window.WebSocket = new Proxy(NativeWebSocket, {
  construct(target, args) {
    const ws = new target(...args);
    ws.addEventListener('message', () => { window.wsStats.received++; });
    window.lastSocket = ws;
    return ws;
  },
});
const nativeSend = NativeWebSocket.prototype.send;
NativeWebSocket.prototype.send = function send(data) {
  window.wsStats.sent++;
  return nativeSend.call(this, data);
};

window.startViewer = (url, options = {}) => {
  const state = {
    connected: false, disconnected: false, clean: null, securityFailure: null,
    connectedAt: null, disconnectedAt: null, protocol: null,
  };
  const rfb = new RFB(document.getElementById('screen'), url, {
    shared: true,
    wsProtocols: options.wsProtocols || [],
  });
  rfb.scaleViewport = false;
  rfb.resizeSession = false;
  rfb.addEventListener('connect', () => {
    state.connected = true;
    state.connectedAt = performance.now();
    state.protocol = window.lastSocket ? window.lastSocket.protocol : null;
  });
  rfb.addEventListener('disconnect', (e) => {
    state.disconnected = true;
    state.clean = e.detail.clean;
    state.disconnectedAt = performance.now();
  });
  rfb.addEventListener('securityfailure', (e) => { state.securityFailure = e.detail; });
  window.rfb = rfb;
  window.viewer = state;
};

// Share of the pixels in a framebuffer rectangle that lie within tol of rgb.
window.colourShare = (x, y, w, h, rgb, tol) => {
  const canvas = document.querySelector('#screen canvas');
  if (!canvas || canvas.width < x + w || canvas.height < y + h) return 0;
  const data = canvas.getContext('2d').getImageData(x, y, w, h).data;
  let hits = 0;
  for (let i = 0; i < data.length; i += 4) {
    if (Math.abs(data[i] - rgb[0]) <= tol && Math.abs(data[i + 1] - rgb[1]) <= tol &&
        Math.abs(data[i + 2] - rgb[2]) <= tol) hits++;
  }
  return hits / (w * h);
};

window.ready = true;
