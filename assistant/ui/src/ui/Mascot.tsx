// Rudi, the mascot: a small round board-bot drawn as plain SVG. Facings move the face
// around the head; poses add arms and expressions.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Screen } from '../bridge/types';
import { TURN_MS, lookFor, transition, type Facing, type Look, type MascotState } from '../logic/mascot';

// Horizontal face offset per facing; "back" hides the face and shows the port.
const FACE_X: Record<Facing, number> = { front: 0, front34: 10, left: -18, back: 0, right: 18, right34: -10 };

function Face({ facing }: { facing: Facing }) {
  if (facing === 'back') {
    return <rect x="52" y="62" width="16" height="8" rx="2" class="m-port" />;
  }
  const dx = FACE_X[facing];
  const side = facing === 'left' || facing === 'right';
  return (
    <g transform={`translate(${dx} 0)`}>
      {!side || facing === 'right' ? <ellipse cx="50" cy="58" rx={side ? 3 : 5} ry="7" class="m-eye" /> : null}
      {!side || facing === 'left' ? <ellipse cx="70" cy="58" rx={side ? 3 : 5} ry="7" class="m-eye" /> : null}
      <path d="M52 74 Q60 79 68 74" class="m-mouth" />
    </g>
  );
}

function Pose({ look }: { look: Look }) {
  if (look.kind === 'facing') return <Face facing={look.facing} />;
  switch (look.pose) {
    case 'cheer':
      return (
        <g>
          <path d="M44 58 Q50 51 56 58 M64 58 Q70 51 76 58" class="m-mouth" />
          <path d="M50 72 Q60 84 70 72 Z" class="m-eye" />
          <path d="M24 70 L10 42 M96 70 L110 42" class="m-arm" />
        </g>
      );
    case 'puzzled':
      return (
        <g>
          <ellipse cx="50" cy="58" rx="5" ry="7" class="m-eye" />
          <ellipse cx="70" cy="60" rx="4" ry="4" class="m-eye" />
          <path d="M52 76 L68 73" class="m-mouth" />
          <text x="96" y="32" class="m-mark">?</text>
        </g>
      );
    case 'focused':
      return (
        <g>
          <path d="M44 58 L56 58 M64 58 L76 58" class="m-mouth" />
          <path d="M54 75 L66 75" class="m-mouth" />
          <path d="M26 82 L42 90 M94 82 L78 90" class="m-arm" />
        </g>
      );
    case 'present':
      return (
        <g>
          <ellipse cx="50" cy="58" rx="5" ry="7" class="m-eye" />
          <ellipse cx="70" cy="58" rx="5" ry="7" class="m-eye" />
          <path d="M50 73 Q60 81 70 73" class="m-mouth" />
          <path d="M96 78 L114 66 L118 70" class="m-arm" />
        </g>
      );
  }
}

function lookKey(l: Look): string {
  return l.kind === 'facing' ? l.facing : l.pose;
}

export function Mascot({ screen, state }: { screen: Screen; state: MascotState }) {
  const target = lookFor(screen, state);
  const [shown, setShown] = useState<Look>(target);
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const key = lookKey(target);

  useEffect(() => {
    const reduced = typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
    const frames = transition(shownRef.current, target);
    if (reduced || frames.length === 0) {
      setShown(target);
      return;
    }
    let i = 0;
    const timer = setInterval(() => {
      setShown(frames[i++]);
      if (i >= frames.length) clearInterval(timer);
    }, TURN_MS);
    return () => clearInterval(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  return (
    <svg viewBox="0 0 120 120" width="120" height="120" class="mascot" role="img" aria-label="鲁迪" data-look={lookKey(shown)}>
      <line x1="60" y1="14" x2="60" y2="28" class="m-arm" />
      <circle cx="60" cy="11" r="5" class="m-antenna" />
      <rect x="24" y="28" width="72" height="70" rx="30" class="m-body" />
      <rect x="40" y="98" width="14" height="10" rx="3" class="m-foot" />
      <rect x="66" y="98" width="14" height="10" rx="3" class="m-foot" />
      <Pose look={shown} />
    </svg>
  );
}
