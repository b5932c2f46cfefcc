// The video preview in the page: the host calls `window.velmorinVideo.sync`
// with the sound's time, and the muted video follows it, learning how far
// ahead a seek must aim to land where the sound is.
(() => {
  const earlier = window.velmorinVideo;
  window.velmorinVideo = {
    lead: earlier && earlier.lead ? earlier.lead : 0.4,
    jumped: false,
    prev: null,
    jump(v, t) {
      v.currentTime = t + this.lead;
      this.jumped = true;
      this.prev = null;
    },
    sync(t, playing, hard) {
      const v = document.getElementById('video-preview');
      if (!v || v.readyState < 1) return;
      v.muted = true;
      if (!playing) {
        if (!v.paused) v.pause();
        this.jumped = false;
        this.prev = null;
        if (Math.abs(v.currentTime - t) > 0.001) v.currentTime = t;
        return;
      }
      if (v.paused) {
        const started = v.play();
        if (started) started.catch(() => {});
      }
      if (hard) { this.jump(v, t); return; }
      // A new seek would restart the one under way, and it would never land.
      if (v.seeking) return;
      const d = v.currentTime - t;
      const settled = this.prev !== null && Math.abs(d - this.prev) < 0.03;
      this.prev = d;
      if (!settled) return;
      if (this.jumped) {
        this.lead = Math.min(Math.max(this.lead - d, 0), 1.5);
        this.jumped = false;
      }
      // Drift is taken out by jumps: a changed playback speed would be heard
      // as nothing, but seen as a video that never settles.
      if (Math.abs(d) > 0.06) this.jump(v, t);
    },
  };
})();
