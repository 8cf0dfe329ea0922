// A failure the user can try again: its reason as an alert, then Close and Try again. The export and
// the upload dialogs end this way.
interface FailureProps {
  error: string;
  testid: string;
  onClose(): void;
  onRetry(): void;
}

export function FailureWithRetry({ error, testid, onClose, onRetry }: FailureProps) {
  return (
    <>
      <div class="qv-message error" role="alert" data-testid={testid}>
        <span class="text">{error}</span>
      </div>
      <footer>
        <button class="qv-btn ghost" onClick={onClose}>
          Close
        </button>
        <button class="qv-btn primary" onClick={onRetry}>
          Try again
        </button>
      </footer>
    </>
  );
}
