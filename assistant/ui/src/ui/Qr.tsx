// QR code of a link: error correction H (so the icon over the centre does not hurt),
// 168 px, a quiet zone of 2 modules.
import QRCode from 'qrcode';

const SIZE = 168;
const QUIET = 2;

export function Qr({ text }: { text: string }) {
  const qr = QRCode.create(text, { errorCorrectionLevel: 'H' });
  const n = qr.modules.size;
  const total = n + QUIET * 2;
  let d = '';
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      if (qr.modules.get(x, y)) d += `M${x + QUIET} ${y + QUIET}h1v1h-1z`;
    }
  }
  const icon = total * 0.22;
  const at = (total - icon) / 2;
  return (
    <svg class="qr" width={SIZE} height={SIZE} viewBox={`0 0 ${total} ${total}`} role="img" aria-label={text} data-testid="qr" shape-rendering="crispEdges">
      <rect width={total} height={total} fill="#fff" />
      <path d={d} fill="#111" />
      <rect x={at - 0.5} y={at - 0.5} width={icon + 1} height={icon + 1} rx="1.5" fill="#fff" />
      <rect x={at} y={at} width={icon} height={icon} rx="1.2" fill="#ff6a3d" />
      <circle cx={at + icon * 0.36} cy={at + icon * 0.45} r={icon * 0.08} fill="#fff" />
      <circle cx={at + icon * 0.64} cy={at + icon * 0.45} r={icon * 0.08} fill="#fff" />
    </svg>
  );
}
