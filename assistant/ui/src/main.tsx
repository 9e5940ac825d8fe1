import { render } from 'preact';
import { Bridge, takeToken } from './bridge/client';
import { App } from './ui/App';
import './style.css';

// The token is read once, kept in memory only, and taken out of the address bar.
const token = takeToken(window.location, window.history);
const bridge = new Bridge({ token });
// A native window tells the page so through its user agent; a browser tab cannot close itself.
const nativeWindow = /RudixAssistant/.test(navigator.userAgent);
render(<App bridge={bridge} nativeWindow={nativeWindow} />, document.getElementById('root')!);
