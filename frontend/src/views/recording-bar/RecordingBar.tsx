export default function View(_props: Record<string, unknown>) {
  return <div class="qv-placeholder">RecordingBar</div>;
}
