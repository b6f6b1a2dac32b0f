// The demo's viewer: noVNC (Debian's copy, served under novnc/) connected
// through the service with the reference backend's token. scripts/run.sh
// writes config.js next to this file with the service's port and the token.
import RFB from './novnc/core/rfb.js';

const config = window.demoConfig;
const query = new URLSearchParams({ name: 'demo', time: String(Math.floor(Date.now() / 1000)), token: config.token });
const url = `ws://${location.hostname}:${config.port}/websockify?${query}`;
const stateText = document.getElementById('state');
document.getElementById('where').textContent =
  `noVNC \u2192 ws://${location.hostname}:${config.port}/websockify \u2192 the VNC server the backend names for "${config.token}"`;

// What the browser test reads.
window.demo = { connected: false, disconnected: false, clean: null };

function show(text, cls) {
  stateText.textContent = text;
  stateText.className = cls;
}

const rfb = new RFB(document.getElementById('screen'), url, { shared: true });
rfb.scaleViewport = false;
rfb.resizeSession = false;
rfb.addEventListener('connect', () => {
  window.demo.connected = true;
  show('connected', 'ok');
  rfb.focus();
});
rfb.addEventListener('disconnect', (e) => {
  window.demo.disconnected = true;
  window.demo.clean = e.detail.clean;
  show(window.demo.connected ? 'disconnected (reload to connect again)'
    : 'could not connect: is scripts/run.sh still running? its terminal says why', 'bad');
});
rfb.addEventListener('securityfailure', (e) => show(`refused: ${e.detail.reason || 'security failure'}`, 'bad'));
window.rfb = rfb;
