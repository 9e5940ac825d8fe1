import { render } from 'preact';
import { Bridge, dropSecretsFromAddress } from './bridge/client';
import { App } from './ui/App';
import './style.css';

// The bridge asks for its token with the session cookie; the address keeps no secret.
dropSecretsFromAddress(window.location, window.history);
const bridge = new Bridge();
// A native window tells the page so through its user agent; a browser tab cannot close itself.
const nativeWindow = /RudixAssistant/.test(navigator.userAgent);
render(<App bridge={bridge} nativeWindow={nativeWindow} />, document.getElementById('root')!);
